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

// Share of pixel (x, y) that a circle of the given radius about the square's centre covers,
// sampled on an 8 x 8 grid inside the pixel.
double coverage(int x, int y, double radius)
{
    constexpr int Samples = 8;
    int inside = 0;
    for (int i = 0; i < Samples; ++i)
        for (int j = 0; j < Samples; ++j) {
            const double dx = x + (i + 0.5) / Samples - Side / 2.0;
            const double dy = y + (j + 0.5) / Samples - Side / 2.0;
            inside += dx * dx + dy * dy <= radius * radius;
        }
    return double(inside) / (Samples * Samples);
}

// A pixel belongs to a round shape when the shape covers most of it. Taking every pixel whose
// centre lies inside instead gives rows that grow by one pixel each, then six straight ones:
// an octagon at this size, and more so once stretched.
bool inDisc(int x, int y)
{
    // Radius 7 fills rows and columns 1 to 14. The slightly higher threshold leaves out the two
    // pixels of each side that are only just half covered, so the side curves instead of
    // running straight for six rows.
    return coverage(x, y, 7) > 0.6;
}

// The disc and its grey rim together: the circle of radius 8 that touches the square's sides.
bool inLamp(int x, int y)
{
    return coverage(x, y, 8) >= 0.5;
}

Picture draw(uint8_t disc)
{
    Picture p{};
    for (int y = 0; y < Side; ++y)
        for (int x = 0; x < Side; ++x)
            p[y][x] = inDisc(x, y) ? disc : inLamp(x, y) ? uint8_t(Grey) : uint8_t(Silver);

    // The light falls from the upper left, so the lamp casts a one-pixel shadow beyond its
    // lower right edge.
    for (int y = 0; y < Side; ++y)
        for (int x = 0; x < Side; ++x) {
            const bool touchesLamp = (x > 0 && inLamp(x - 1, y)) || (y > 0 && inLamp(x, y - 1));
            if (!inLamp(x, y) && touchesLamp && x + y >= Side + 6)
                p[y][x] = Black;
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
