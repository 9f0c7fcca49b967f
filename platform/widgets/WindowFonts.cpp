/*
 * Builds the QFont objects the windows use. Before building one, it registers the Tahoma files
 * under Wine's font folder with the application when the font database has no family of that name.
 * That registration is tried at most once per process.
 */
#include <karvex/WindowFonts.h>

#include <QFile>
#include <QFontDatabase>

namespace karvex {

namespace {

constexpr const char *kTahomaFiles[] = {
    "/usr/share/wine/fonts/tahoma.ttf",
    "/usr/share/wine/fonts/tahomabd.ttf",
};

} // namespace

void registerWindowFonts()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma")))
        return;
    for (const char *file : kTahomaFiles)
        if (QFile::exists(QString::fromLatin1(file)))
            QFontDatabase::addApplicationFont(QString::fromLatin1(file));
}

QFont windowFont(const QString &family, int pixelSize, bool bold)
{
    registerWindowFonts();
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

} // namespace karvex
