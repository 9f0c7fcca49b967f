// The one call of `karvex` that the small front program answers itself: `karvex get CARD`, with
// or without --json. It makes the library calls that the full program makes for it, in the same
// order, and prints the same bytes; everything else, and anything that does not go plainly, is
// the full program's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace karvex::front {

struct GetRequest
{
    uint32_t card = 0; // 1 to 8
    bool json = false;
};

// The request when the command line is `get CARD` with at most one --json before or after the
// verb, and CARD one digit 1 to 8; nothing for any other command line.
std::optional<GetRequest> parseGet(int argc, const char *const *argv);

// The longest line readCard writes, with its line feed and the terminating zero.
constexpr std::size_t kLineSize = 128;

// Opens the card without the opening check, reads its lines and closes it, as the full program's
// get does, and writes the line to print (with its line feed) to line; false when the card
// library could not be loaded, the card gave no handle or the library reported a problem: the
// full program then runs and says what.
bool readCard(const GetRequest &request, char (&line)[kLineSize]);

} // namespace karvex::front
