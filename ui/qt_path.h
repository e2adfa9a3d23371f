// Conversions to and from Qt's text: file-system paths, without loss on either platform, and the
// UTF-8 texts of the engine and the run (every text they hand over is UTF-8).
#pragma once

#include <QFile>
#include <QString>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tiltora {

inline QString from_utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

// The path to hand the system's opener: absolute, since a relative file address is no address
// (as it is when it cannot be made absolute).
inline std::filesystem::path absolute_for_opening(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute;
}

inline QString to_qstring(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

}  // namespace tiltora
