/*
 * Carries paths into QStrings and back. On Windows both directions go through the wide string;
 * elsewhere the path's bytes are split into well-formed UTF-8 runs, found with
 * utf8_sequence_length, and single bytes that fit no sequence, which travel as lone surrogates
 * until path_of turns them into bytes again. display_text builds on qstring_of and gives up the
 * way back for readable output.
 */
#include <pmr_0/utf8_paths.h>

#include <QStringView>

namespace pmr_0 {

namespace {

#ifndef Q_OS_WIN
// The first and last code unit of the lone surrogates that stand for the bytes 0x80 to 0xFF.
constexpr char16_t ESCAPED_FIRST = 0xDC80;
constexpr char16_t ESCAPED_LAST = 0xDCFF;
constexpr char16_t ESCAPE_BASE = 0xDC00;

// Whether text[i] is a surrogate that is no half of a pair.
bool is_lone_surrogate(QStringView text, qsizetype i)
{
    if (text[i].isHighSurrogate())
        return !(i + 1 < text.size() && text[i + 1].isLowSurrogate());
    // A low surrogate that follows a high one is its second half. An escaped byte right after a
    // character stored as a pair follows a low unit, so it still counts as lone.
    return text[i].isLowSurrogate() && !(i > 0 && text[i - 1].isHighSurrogate());
}
#endif

} // namespace

std::size_t utf8_sequence_length(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char lead = s[0];
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 80 would be a three-byte form of U+0000, so after E0 the second byte starts at A0.
        // ED A0 80 would be U+D800, so after ED it ends at 9F.
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so s[1] and the bytes read in the loop below exist.
    if (text.size() < length || s[1] < low || s[1] > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (s[k] < 0x80 || s[k] > 0xBF)
            return 0;
    }
    return length;
}

#ifdef Q_OS_WIN

QString qstring_of(const std::filesystem::path &path)
{
    return QString::fromStdWString(path.native());
}

std::filesystem::path path_of(const QString &text)
{
    return std::filesystem::path(text.toStdWString());
}

#else

QString qstring_of(const std::filesystem::path &path)
{
    const std::string_view bytes = path.native();
    QString text;
    text.reserve(qsizetype(bytes.size()));
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The longest run of well-formed UTF-8 from here, decoded at once.
        std::size_t end = i;
        while (end < bytes.size()) {
            const std::size_t length = utf8_sequence_length(bytes.substr(end));
            if (length == 0)
                break;
            end += length;
        }
        text += QString::fromUtf8(bytes.data() + i, qsizetype(end - i));
        if (end < bytes.size()) {
            // Bytes below 0x80 are sequences of length 1, so only 0x80 to 0xFF get here: 0xFF
            // becomes U+DCFF. Just one byte is consumed, then decoding resumes: E2 82 41 gives
            // U+DCE2, U+DC82 and "A".
            text += QChar(char16_t(ESCAPE_BASE + static_cast<unsigned char>(bytes[end])));
            ++end;
        }
        i = end;
    }
    return text;
}

std::filesystem::path path_of(const QString &text)
{
    std::string bytes;
    bytes.reserve(std::size_t(text.size()));
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype end = i;
        while (end < text.size() && !is_lone_surrogate(text, end))
            ++end;
        bytes += QStringView(text).mid(i, end - i).toUtf8().toStdString();
        if (end < text.size()) {
            const char16_t unit = text[end].unicode();
            // U+DCFF gives back the byte 0xFF. Other lone surrogates, such as U+D800 or U+DC41,
            // are never written by qstring_of.
            if (unit >= ESCAPED_FIRST && unit <= ESCAPED_LAST)
                bytes += char(unit - ESCAPE_BASE);
            else
                bytes += "\xEF\xBF\xBD"; // U+FFFD
            ++end;
        }
        i = end;
    }
    return std::filesystem::path(std::move(bytes));
}

#endif

QString display_text(const std::filesystem::path &path)
{
    QString text = qstring_of(path);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace pmr_0
