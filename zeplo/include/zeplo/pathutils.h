/*
 * Declares two path helpers that take a path string and return a new string.
 */
#ifndef ZEPLO_PATHUTILS_H
#define ZEPLO_PATHUTILS_H

#include <string>

namespace Zeplo {
namespace PathUtils {

std::string GetFilename(const std::string& path);
std::string GetDirname(const std::string& path);

}  // namespace PathUtils
}  // namespace Zeplo

#endif
