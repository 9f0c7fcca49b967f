#include "FrontGet.h"

#include <karvex/qlib32.h>
#ifdef KARVEX_SIMULATED_BENCH
#include <karvex/qlib32sim.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>

namespace karvex::front {

namespace {

#ifdef KARVEX_SIMULATED_BENCH
// A report of the library (a bench refused, a bench lost) is the full program's to word.
bool g_reported = false;

extern "C" void noteReport(const char *)
{
    g_reported = true;
}
#endif

} // namespace

std::optional<GetRequest> parseGet(int argc, const char *const *argv)
{
    GetRequest request;
    bool verb = false;
    bool card = false;
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (std::strcmp(word, "--json") == 0 && !request.json) {
            request.json = true;
        } else if (!verb && std::strcmp(word, "get") == 0) {
            verb = true;
        } else if (verb && !card && word[0] >= '1' && word[0] <= '8' && word[1] == '\0') {
            request.card = uint32_t(word[0] - '0');
            card = true;
        } else {
            return std::nullopt;
        }
    }
    if (!card)
        return std::nullopt;
    return request;
}

std::optional<std::string> readCard(const GetRequest &request)
{
#ifdef KARVEX_SIMULATED_BENCH
    g_reported = false;
    QSimSetReportHandler(noteReport);
#endif
    const uint32_t handle = QAPIExtOpenCard(QAPI_CARD_TYPE_TTL24, request.card - 1);
    if (handle == 0)
        return std::nullopt;
    std::array<uint32_t, QAPI_CARD_INFO_SIZE / 4> info{QAPI_CARD_INFO_SIZE};
    QAPIExtGetCardInfoEx(QAPI_CARD_TYPE_TTL24, reinterpret_cast<uintptr_t>(info.data()));
    const uint32_t lines = QAPIExtReadDI32(handle, 0, 0) & QAPI_ALL_LINES;
    QAPIExtCloseCard(handle);
#ifdef KARVEX_SIMULATED_BENCH
    if (g_reported || QSimBenchLost())
        return std::nullopt;
#endif
    // As the full program prints it: its JSON objects keep their keys in order.
    char text[128];
    if (request.json)
        std::snprintf(text, sizeof text,
                      "{\"card\":%u,\"directions\":[\"in\",\"in\",\"in\"],\"hex\":\"0x%06x\","
                      "\"value\":%u}\n",
                      unsigned(request.card), unsigned(lines), unsigned(lines));
    else
        std::snprintf(text, sizeof text, "0x%06x\n", unsigned(lines));
    return std::string(text);
}

} // namespace karvex::front
