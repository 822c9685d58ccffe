// Raw deflate data as an archive entry may hold it, decoded by CInflater in pieces and by zlib in
// one call. Whatever zlib decodes to its end, CInflater must decode to the same bytes and the same
// end, having used exactly the same input; a stream that zlib finds cut short never ends; and no
// call makes no progress while input is left (the archive readers drop such a rest). CInflater may
// reject damaged data sooner than zlib does.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "download/archive/Inflater.h"

namespace {

constexpr size_t outputLimit = 1 << 20;  // deflate expands a thousandfold: decode this much at most

struct Result {
    std::vector<uint8_t> output;
    size_t consumed = 0;
    bool ended = false;
    bool damaged = false;
};

Result withZlib(const uint8_t* data, size_t size)
{
    Result result;
    static std::vector<uint8_t> room(outputLimit);
    z_stream stream{};
    FUZZ_CHECK(inflateInit2(&stream, -MAX_WBITS) == Z_OK);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = room.data();
    stream.avail_out = static_cast<uInt>(room.size());
    const int status = ::inflate(&stream, Z_FINISH);
    result.output.assign(room.begin(), room.begin() + static_cast<long>(stream.total_out));
    result.consumed = stream.total_in;
    result.ended = status == Z_STREAM_END;
    result.damaged = status == Z_DATA_ERROR || status == Z_NEED_DICT || status == Z_MEM_ERROR;
    inflateEnd(&stream);
    return result;
}

Result withInflater(const uint8_t* data, size_t size, size_t inStep, size_t outStep)
{
    Result result;
    static CInflater inflater;  // one for every input, as the archive readers keep theirs
    FUZZ_CHECK(inflater.reset());
    std::vector<uint8_t> room(outStep);
    size_t end = std::min(size, inStep);
    while (result.output.size() <= outputLimit) {
        size_t used = 0;
        size_t produced = 0;
        const CInflater::Status status =
            inflater.inflate(data + result.consumed, end - result.consumed, used, room.data(), room.size(), produced);
        FUZZ_CHECK(used <= end - result.consumed && produced <= room.size());
        result.consumed += used;
        result.output.insert(result.output.end(), room.begin(), room.begin() + static_cast<long>(produced));
        if (status == CInflater::Status::End) {
            result.ended = true;
            return result;
        }
        if (status == CInflater::Status::Damaged) {
            FUZZ_CHECK(!inflater.problem().empty());
            result.damaged = true;
            return result;
        }
        const bool stalled = used == 0 && produced == 0;
        FUZZ_CHECK(!stalled || result.consumed == end);
        if (stalled || (result.consumed == end && produced < room.size())) {
            if (stalled && end == size)
                return result;
            end = std::min(size, end + inStep);
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose the pieces: input and output room per call, from one byte up.
    const size_t inStep = data[0] == 0 ? size : data[0];
    const size_t outStep = data[1] == 0 ? (256 << 10) : data[1] * size_t{61};
    data += 2;
    size -= 2;
    const Result expected = withZlib(data, size);
    const Result actual = withInflater(data, size, inStep, outStep);
    if (expected.ended) {
        FUZZ_CHECK(actual.ended);
        FUZZ_CHECK(actual.output == expected.output);
        FUZZ_CHECK(actual.consumed == expected.consumed);
    } else if (!expected.damaged && expected.output.size() < outputLimit) {
        // zlib wants more input: the stream is cut short, or damaged in a way zlib finds only later
        // (an empty code, say). Either way it has no end here.
        FUZZ_CHECK(!actual.ended);
    }
    // Data that zlib rejects may decode elsewhere: the entry's CRC-32 is what tells. Up to where
    // both stopped without complaint, the bytes agree.
    if (!expected.damaged && !actual.damaged) {
        const size_t common = std::min(actual.output.size(), expected.output.size());
        FUZZ_CHECK(std::equal(actual.output.begin(), actual.output.begin() + static_cast<long>(common),
                              expected.output.begin()));
    }
    return 0;
}
