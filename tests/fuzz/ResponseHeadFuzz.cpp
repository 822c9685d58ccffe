// A response head as the downloader takes it: header lines as libcurl delivers them, then the
// Content-Range and Content-Length it reads, and the numbers it shows for them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "download/HttpParsing.h"
#include "download/RangedDownloader.h"
#include "platform/HttpClient.h"

// Takes an elapsed time from the first byte and splits the rest into header lines gathered in one
// head; the range found in its raw text then feeds the percentage and the transfer text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The signed byte gives quarter steps from -32 to 31.75, so zero and negative times occur too:
    // 0xFF becomes -0.25.
    const double elapsed = static_cast<double>(static_cast<int8_t>(data[0])) / 4.0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    HttpResponseHead head;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // Keeps the newline with its line; an unterminated last line is taken whole. The length is
        // at least 1, so the loop ends.
        const size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        addResponseHeaderLine(head, rest.substr(0, length));
        rest.remove_prefix(length);
    }
    FUZZ_CHECK(head.rawHeaders.size() <= size);
    (void)head.header("content-length");

    const auto range = findContentRange(head.rawHeaders);
    int64_t first = 0, total = 0;
    if (range) {
        FUZZ_CHECK(!range->first || *range->first >= 0);
        FUZZ_CHECK(!range->total || *range->total >= 0);
        // An absent number becomes 0, so the calls below must also cope with a zero total.
        first = range->first.value_or(0);
        total = range->total.value_or(0);
    }
    const int32_t percent = progressPercentOf(first, total);
    FUZZ_CHECK(percent >= 0 && percent <= 100);
    const std::wstring text = transferText(first, total, first, elapsed);
    FUZZ_CHECK(!text.empty() && text.find(L',') == std::wstring::npos);
    return 0;
}
