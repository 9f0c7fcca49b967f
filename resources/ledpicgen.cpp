// Draws the fourteen LED pictures 100.bmp ... 113.bmp: 16 x 16 pixel, 4-bit BMP files with the
// standard 16-colour palette. All share one drawing (a raised round lamp on a silver square);
// only the colour of the disc differs.
//
//   ledpicgen <dir>          writes the pictures into <dir>
//   ledpicgen --check <dir>  exits with 1 unless the pictures in <dir> are exactly these
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int Side = 16;
constexpr int PaletteOffset = 14 + 40;
constexpr int PixelOffset = PaletteOffset + 16 * 4;
constexpr int FileSize = PixelOffset + Side * Side / 2; // 246

// Palette indices of the standard 16-colour palette.
enum : uint8_t {
    Black = 0,
    Maroon,
    Green,
    Olive,
    Navy,
    Purple,
    Teal,
    Grey,
    Silver,
    Red,
    Lime,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    White
};

constexpr std::array<std::array<uint8_t, 3>, 16> Palette{{{0, 0, 0},
                                                          {128, 0, 0},
                                                          {0, 128, 0},
                                                          {128, 128, 0},
                                                          {0, 0, 128},
                                                          {128, 0, 128},
                                                          {0, 128, 128},
                                                          {128, 128, 128},
                                                          {192, 192, 192},
                                                          {255, 0, 0},
                                                          {0, 255, 0},
                                                          {255, 255, 0},
                                                          {0, 0, 255},
                                                          {255, 0, 255},
                                                          {0, 255, 255},
                                                          {255, 255, 255}}};

// Disc colour of look 0 .. 13, in the order of the looks: dark and lit variant of each hue.
constexpr std::array<uint8_t, 14> DiscColours{Black, White,  Navy,    Blue,  Green,  Lime,   Teal,
                                              Cyan,  Purple, Magenta, Olive, Yellow, Maroon, Red};

using Picture = std::array<std::array<uint8_t, Side>, Side>; // [row][column], row 0 at the top

bool inDisc(int x, int y)
{
    // Centred between pixels 7 and 8; spans rows and columns 1 to 14.
    const double dx = x - 7.5, dy = y - 7.5;
    return dx * dx + dy * dy <= 48.5;
}

Picture draw(uint8_t disc)
{
    Picture p{};
    enum { Background, Disc, Rim, Shadow };
    std::array<std::array<int, Side>, Side> kind{};
    for (int y = 0; y < Side; ++y)
        for (int x = 0; x < Side; ++x)
            kind[y][x] = inDisc(x, y) ? Disc : Background;

    // Marks every background pixel that touches (four-way) a pixel of kind `next_to` as `as`,
    // where `where` allows it.
    auto ring = [&](int next_to, int as, auto where) {
        auto copy = kind;
        for (int y = 0; y < Side; ++y)
            for (int x = 0; x < Side; ++x) {
                if (kind[y][x] != Background || !where(x, y))
                    continue;
                const int nx[] = {x - 1, x + 1, x, x};
                const int ny[] = {y, y, y - 1, y + 1};
                for (int n = 0; n < 4; ++n)
                    if (nx[n] >= 0 && nx[n] < Side && ny[n] >= 0 && ny[n] < Side &&
                        kind[ny[n]][nx[n]] == next_to)
                        copy[y][x] = as;
            }
        kind = copy;
    };
    ring(Disc, Rim, [](int, int) { return true; });
    // The light falls from the upper left, so the lamp casts its shadow to the lower right.
    ring(Rim, Shadow, [](int x, int y) { return x + y >= 22; });

    for (int y = 0; y < Side; ++y)
        for (int x = 0; x < Side; ++x) {
            const int k = kind[y][x];
            p[y][x] = k == Disc     ? disc
                      : k == Rim    ? uint8_t(Grey)
                      : k == Shadow ? uint8_t(Black)
                                    : uint8_t(Silver);
        }
    p[Side - 1][Side - 2] = White;
    p[Side - 2][Side - 1] = White;
    p[0][0] = p[0][Side - 1] = p[Side - 1][0] = p[Side - 1][Side - 1] = Black;
    return p;
}

void put16(std::vector<uint8_t> &b, int at, uint32_t v)
{
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}

void put32(std::vector<uint8_t> &b, int at, uint32_t v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

std::vector<uint8_t> encode(const Picture &p)
{
    std::vector<uint8_t> b(FileSize, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, FileSize);
    put32(b, 10, PixelOffset);
    put32(b, 14, 40);   // information header size
    put32(b, 18, Side); // width
    put32(b, 22, Side); // height, positive: rows are stored bottom-up
    put16(b, 26, 1);    // planes
    put16(b, 28, 4);    // bits per pixel
    put32(b, 34, Side * Side / 2);
    put32(b, 46, 16); // colours used
    for (int i = 0; i < 16; ++i) {
        b[PaletteOffset + i * 4] = Palette[i][2]; // stored blue, green, red, reserved
        b[PaletteOffset + i * 4 + 1] = Palette[i][1];
        b[PaletteOffset + i * 4 + 2] = Palette[i][0];
    }
    for (int row = 0; row < Side; ++row) {
        const auto &line = p[Side - 1 - row];
        for (int x = 0; x < Side; x += 2)
            b[PixelOffset + row * Side / 2 + x / 2] = uint8_t(line[x] << 4 | line[x + 1]);
    }
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: ledpicgen [--check] <dir>\n");
        return 2;
    }
    const std::string dir = argv[argc - 1];
    int status = 0;
    for (int look = 0; look < int(DiscColours.size()); ++look) {
        const std::string path = dir + "/" + std::to_string(100 + look) + ".bmp";
        const auto bytes = encode(draw(DiscColours[look]));
        if (check) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<uint8_t> found{std::istreambuf_iterator<char>(in), {}};
            if (found != bytes) {
                std::fprintf(stderr, "%s differs from the generated picture\n", path.c_str());
                status = 1;
            }
        } else {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                status = 1;
            }
        }
    }
    return status;
}
