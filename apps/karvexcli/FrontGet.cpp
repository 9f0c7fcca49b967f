#include "FrontGet.h"

#include <karvex/qlib32.h>
#ifdef KARVEX_SIMULATED_CARDS
#include <karvex/qlib32sim.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>

#ifdef KARVEX_FRONT_LOADS_LIBRARY
#include <dlfcn.h>
#endif

namespace karvex::front {

namespace {

// The library's calls that get makes. Where the library is the kit's own, the front loads it only
// for get: every other command line goes on to the full program without mapping it (or the C++
// runtime it brings) first.
struct Library
{
    decltype(&QAPIExtOpenCard) open = nullptr;
    decltype(&QAPIExtGetCardInfoEx) info = nullptr;
    decltype(&QAPIExtReadDI32) read = nullptr;
    decltype(&QAPIExtCloseCard) close = nullptr;
#ifdef KARVEX_SIMULATED_CARDS
    decltype(&QSimSetReportHandler) setReportHandler = nullptr;
    decltype(&QSimBenchLost) benchLost = nullptr;
#endif
};

#ifdef KARVEX_FRONT_LOADS_LIBRARY
template <typename Function> bool find(void *handle, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

bool load(Library &library)
{
    // Loaded as the full program loads it: by its name, from where the system looks.
    void *handle = ::dlopen(KARVEX_FRONT_LOADS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle && find(handle, "QAPIExtOpenCard", library.open) &&
           find(handle, "QAPIExtGetCardInfoEx", library.info) &&
           find(handle, "QAPIExtReadDI32", library.read) &&
           find(handle, "QAPIExtCloseCard", library.close)
#ifdef KARVEX_SIMULATED_CARDS
           && find(handle, "QSimSetReportHandler", library.setReportHandler) &&
           find(handle, "QSimBenchLost", library.benchLost)
#endif
        ;
}
#else
bool load(Library &library)
{
    library.open = QAPIExtOpenCard;
    library.info = QAPIExtGetCardInfoEx;
    library.read = QAPIExtReadDI32;
    library.close = QAPIExtCloseCard;
#ifdef KARVEX_SIMULATED_CARDS
    library.setReportHandler = QSimSetReportHandler;
    library.benchLost = QSimBenchLost;
#endif
    return true;
}
#endif

#ifdef KARVEX_SIMULATED_CARDS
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

bool readCard(const GetRequest &request, char (&line)[kLineSize])
{
    Library library;
    if (!load(library))
        return false;
#ifdef KARVEX_SIMULATED_CARDS
    g_reported = false;
    library.setReportHandler(noteReport);
#endif
    const uint32_t handle = library.open(QAPI_CARD_TYPE_TTL24, request.card - 1);
    if (handle == 0)
        return false;
    std::array<uint32_t, QAPI_CARD_INFO_SIZE / 4> info{QAPI_CARD_INFO_SIZE};
    library.info(QAPI_CARD_TYPE_TTL24, reinterpret_cast<uintptr_t>(info.data()));
    const uint32_t lines = library.read(handle, 0, 0) & QAPI_ALL_LINES;
    library.close(handle);
#ifdef KARVEX_SIMULATED_CARDS
    if (g_reported || library.benchLost())
        return false;
#endif
    // As the full program prints it: its JSON objects keep their keys in order.
    if (request.json)
        std::snprintf(line, sizeof line,
                      "{\"card\":%u,\"directions\":[\"in\",\"in\",\"in\"],\"hex\":\"0x%06x\","
                      "\"value\":%u}\n",
                      unsigned(request.card), unsigned(lines), unsigned(lines));
    else
        std::snprintf(line, sizeof line, "0x%06x\n", unsigned(lines));
    return true;
}

} // namespace karvex::front
