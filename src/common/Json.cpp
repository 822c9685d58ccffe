/*
 * Parses JSON as a stream of events: the reader sends each one to DepthLimit, which passes it to
 * the document unless it opens a container too deep. parseJson chooses the input stream by the
 * form of the text, and parseStream runs the parse and words the failure. After a failure the
 * document is null.
 */
#include "common/Json.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace {

// Hands every event on to the document and refuses to open a container beyond the limit (the
// reader then stops with kParseErrorTermination).
class DepthLimit {
public:
    DepthLimit(rapidjson::Document& doc, bool& tooDeep) : doc_(doc), tooDeep_(tooDeep) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned i) { return doc_.Uint(i); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t i) { return doc_.Uint64(i); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return doc_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return doc_.String(text, length, copy); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return doc_.Key(text, length, copy); }
    bool StartObject() { return open() && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType count)
    {
        --depth_;
        return doc_.EndObject(count);
    }
    bool StartArray() { return open() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType count)
    {
        --depth_;
        return doc_.EndArray(count);
    }

private:
    bool open()
    {
        // Objects and arrays share one count, which the End events lower again. The 64th open
        // level passes; the 65th is refused before the document sees it.
        if (++depth_ > maxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    rapidjson::Document& doc_;
    // A reference, because the DepthLimit is gone once generate returns, while parseStream still
    // needs the answer.
    bool& tooDeep_;
    unsigned depth_ = 0;
};

// Keeps the reader from recursing for each nested container.
constexpr unsigned parseFlags = rapidjson::kParseIterativeFlag;

template <typename Stream> Outcome parseStream(rapidjson::Document& doc, Stream& stream)
{
    rapidjson::Reader reader;
    bool tooDeep = false;
    // Populate takes the built value into the document only when this returns true.
    auto generate = [&](rapidjson::Document& target) {
        DepthLimit limit(target, tooDeep);
        return !reader.Parse<parseFlags>(stream, limit).IsError();
    };
    doc.SetNull();
    doc.Populate(generate);
    if (!reader.HasParseError())
        return {};
    doc.SetNull();
    // A refused container reaches the reader only as a general termination, so tooDeep is what
    // gives the message its real cause.
    const std::string why = tooDeep ? "nested more than " + std::to_string(maxJsonDepth) + " levels deep"
                                    : rapidjson::GetParseError_En(reader.GetParseErrorCode());
    return Failure{why + " at offset " + std::to_string(reader.GetErrorOffset())};
}

}  // namespace

Outcome parseJson(rapidjson::Document& doc, std::string_view text, JsonText form)
{
    // The copy must outlive the parse, since StringStream keeps only a pointer to it. Without a
    // zero byte, find gives npos and the whole text is copied.
    if (form == JsonText::UpToZero) {
        // A zero-terminated copy: the stream stops at the first zero byte.
        const std::string terminated(text.substr(0, text.find('\0')));
        rapidjson::StringStream stream(terminated.c_str());
        return parseStream(doc, stream);
    }
    rapidjson::MemoryStream bytes(text.data(), text.size());
    // This wrapper skips the byte-order mark; the plain StringStream above does not.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    if (Outcome parsed = parseStream(doc, stream); !parsed)
        return parsed;
    // The reader takes a zero byte for the end of the text: one after the value is more text.
    if (bytes.Tell() < text.size()) {
        // The parse succeeded, so doc holds a value that has to be dropped again. For the four
        // bytes "{}", zero, "x" the reader stops at offset 2, short of 4. Other trailing text has
        // already failed in the reader.
        doc.SetNull();
        return Failure{"a zero byte after the value at offset " + std::to_string(bytes.Tell())};
    }
    return {};
}
