#include "download/archive/Inflater.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#ifdef VOXANE_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

CInflater::Status CInflater::inflateAll(const uint8_t* input, size_t inputLength, size_t& consumed, uint8_t* buffer,
                                        size_t capacity, const Sink& sink)
{
    consumed = 0;
    for (;;) {
        size_t used = 0;
        size_t produced = 0;
        const Status status = inflate(input + consumed, inputLength - consumed, used, buffer, capacity, produced);
        consumed += used;
        if (status == Status::Damaged)
            return status;
        if (produced > 0 && !sink(buffer, produced))
            return Status::Stopped;
        if (status == Status::End)
            return status;
        // Done once the input is used up and the buffer had room to spare, or when a call neither
        // used nor made anything.
        if ((consumed == inputLength && produced < capacity) || (used == 0 && produced == 0))
            return Status::Progress;
    }
}

#ifdef VOXANE_HAVE_ISAL

// ISA-L's streaming decoder: two and a half times zlib's speed on the entries of game archives
// (0.86 ns against 2.2 ns of processor time per byte, CRC-32 included), and it streams as zlib
// does. libdeflate (1.0 ns) would need each entry whole in memory.
struct CInflater::State {
    inflate_state stream;  // large (the history and the code tables): allocated with the instance
};

CInflater::CInflater() : state_(std::make_unique<State>()) {}

CInflater::~CInflater() = default;

bool CInflater::reset()
{
    problem_.clear();
    isal_inflate_init(&state_->stream);
    state_->stream.crc_flag = ISAL_DEFLATE;  // raw deflate: no wrapper, no checksum
    return true;
}

namespace {

const char* isalProblem(int result)
{
    switch (result) {
    case ISAL_INVALID_BLOCK:
        return "invalid block";
    case ISAL_INVALID_SYMBOL:
        return "invalid code";
    case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
    default:
        return "unexpected decoder state";
    }
}

// ISA-L reads ahead: up to eight whole bytes sit in its bit buffer, not yet decoded. Gives them
// back to the input, as far as they came from the call that just ended, so that what the caller
// hears as consumed is what the stream has used. Returns how many bytes were given back.
size_t giveBackReadAhead(inflate_state& stream, size_t taken)
{
    const size_t held = static_cast<size_t>(std::max(stream.read_in_length, 0) / 8);
    const size_t back = std::min(held, taken);
    if (back == 0)
        return 0;
    stream.read_in_length -= static_cast<int32_t>(back * 8);
    stream.read_in &= stream.read_in_length > 0 ? (uint64_t{1} << stream.read_in_length) - 1 : 0;
    stream.next_in -= back;
    stream.avail_in += static_cast<uint32_t>(back);
    return back;
}

}  // namespace

CInflater::Status CInflater::inflate(const uint8_t* input, size_t inputLength, size_t& consumed, uint8_t* output,
                                     size_t outputCapacity, size_t& produced)
{
    inflate_state& stream = state_->stream;
    // ISA-L counts in 32 bits; a larger call is served in part and the caller comes back for the rest.
    const uint32_t inLength = static_cast<uint32_t>(std::min<size_t>(inputLength, UINT32_MAX));
    const uint32_t outLength = static_cast<uint32_t>(std::min<size_t>(outputCapacity, UINT32_MAX));
    stream.next_in = const_cast<uint8_t*>(input);
    stream.avail_in = inLength;
    stream.next_out = output;
    stream.avail_out = outLength;
    const int result = isal_inflate(&stream);
    // On some damaged data ISA-L stops with its counts past the buffers' ends: never pass that on.
    const bool inBounds = stream.avail_in <= inLength && stream.avail_out <= outLength;
    size_t taken = inBounds ? inLength - stream.avail_in : inLength;
    produced = inBounds ? outLength - stream.avail_out : 0;
    if (result < 0 || !inBounds) {
        consumed = taken;
        problem_ =
            std::string("damaged deflate data: ") + (result < 0 ? isalProblem(result) : "the decoder lost its place");
        return Status::Damaged;
    }
    if (stream.block_state == ISAL_BLOCK_FINISH) {
        // Whole bytes behind the last block's end are not part of the stream.
        consumed = taken - giveBackReadAhead(stream, taken);
        return Status::End;
    }
    // With the output full the stream may end within the bytes read ahead: give them back now, as
    // the next call may not learn of them. The caller comes back for the rest, since it got output.
    if (produced > 0 && stream.avail_out == 0)
        taken -= giveBackReadAhead(stream, taken);
    consumed = taken;
    return Status::Progress;
}

const char* inflaterLibrary()
{
    return "ISA-L";
}

uint32_t crc32Update(uint32_t crc, const void* data, size_t length)
{
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), length);
}

#else

struct CInflater::State {
    ~State()
    {
        if (initialised)
            inflateEnd(&stream);
    }
    z_stream stream{};
    bool initialised = false;
};

CInflater::CInflater() : state_(std::make_unique<State>()) {}

CInflater::~CInflater() = default;

bool CInflater::reset()
{
    problem_.clear();
    if (state_->initialised)
        return inflateReset(&state_->stream) == Z_OK;
    if (inflateInit2(&state_->stream, -MAX_WBITS) != Z_OK) {
        problem_ = "no memory to inflate";
        return false;
    }
    state_->initialised = true;
    return true;
}

CInflater::Status CInflater::inflate(const uint8_t* input, size_t inputLength, size_t& consumed, uint8_t* output,
                                     size_t outputCapacity, size_t& produced)
{
    z_stream& stream = state_->stream;
    // zlib counts in 32 bits; a larger call is served in part and the caller comes back for the rest.
    const uInt inLength = static_cast<uInt>(std::min<size_t>(inputLength, UINT_MAX));
    const uInt outLength = static_cast<uInt>(std::min<size_t>(outputCapacity, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = inLength;
    stream.next_out = output;
    stream.avail_out = outLength;
    const int result = ::inflate(&stream, Z_NO_FLUSH);
    consumed = inLength - stream.avail_in;
    produced = outLength - stream.avail_out;
    if (result == Z_STREAM_END)
        return Status::End;
    if (result == Z_OK || result == Z_BUF_ERROR)
        return Status::Progress;
    problem_ = std::string("damaged deflate data: ") + (stream.msg ? stream.msg : "?");
    return Status::Damaged;
}

const char* inflaterLibrary()
{
    return "zlib";
}

uint32_t crc32Update(uint32_t crc, const void* data, size_t length)
{
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}

#endif
