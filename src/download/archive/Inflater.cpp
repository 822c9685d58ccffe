#include "download/archive/Inflater.h"

#include <climits>

#include <zlib.h>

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

CInflater::Status CInflater::inflate(const uint8_t* input, size_t inputLength, size_t& consumed,
                                     uint8_t* output, size_t outputCapacity, size_t& produced)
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

uint32_t crc32Update(uint32_t crc, const void* data, size_t length)
{
    return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), length));
}
