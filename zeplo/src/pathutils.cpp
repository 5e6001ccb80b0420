#include "zeplo/pathutils.h"

namespace Zeplo {
namespace PathUtils {

std::string GetFilename(const std::string& path)
{
    std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetDirname(const std::string& path)
{
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    // Keep the root itself: the directory of "/a" is "/".
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace PathUtils
}  // namespace Zeplo
