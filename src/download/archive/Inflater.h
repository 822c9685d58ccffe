#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A decoder for raw deflate data (no zlib or gzip wrapper), as zip entries of method 8 hold it.
// One instance decodes one stream at a time and can be reset for the next; not thread-safe.
class CInflater {
public:
    CInflater();
    ~CInflater();
    CInflater(const CInflater&) = delete;
    CInflater& operator=(const CInflater&) = delete;

    enum class Status {
        Progress,  // more input or more output room is needed
        End,       // the stream's last block has been decoded; anything after it is not read
        Damaged,   // the data is not valid deflate; problem() says why
        Stopped,   // inflateAll only: its sink refused the output
    };
    // Takes decoded bytes; false stops the decoding.
    using Sink = std::function<bool(const uint8_t* data, size_t length)>;

    // Starts a new stream. False when no memory is left for the decoder.
    bool reset();
    // Decodes from input (inputLength bytes) into output (outputCapacity bytes); consumed and
    // produced say how much of each was used. Call again with the rest of the input and fresh
    // output room until End or Damaged; a call that neither consumes nor produces needs more
    // input than was given.
    Status inflate(const uint8_t* input, size_t inputLength, size_t& consumed, uint8_t* output, size_t outputCapacity,
                   size_t& produced);
    // Decodes the whole of input, or up to the stream's end, through buffer (capacity bytes): each
    // time it fills, and at the end, its bytes go to sink. consumed says how much of input was used.
    // Progress: the input is used up (or, rarely, what is left of it is too little for the decoder
    // to go on: the caller gives it again with more) and the stream goes on.
    Status inflateAll(const uint8_t* input, size_t inputLength, size_t& consumed, uint8_t* buffer, size_t capacity,
                      const Sink& sink);
    const std::string& problem() const { return problem_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::string problem_;
};

// Which library decodes and checks: "ISA-L" or "zlib" (chosen when the program is built).
const char* inflaterLibrary();

// The CRC-32 of zip entries, continued over length more bytes: crc32Update(0, data, n) starts one.
uint32_t crc32Update(uint32_t crc, const void* data, size_t length);
