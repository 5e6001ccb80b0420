/*
 * Turns system error codes into text, a report on stderr, or tests for three particular failures.
 */
#ifndef ZEPLO_ERROR_H
#define ZEPLO_ERROR_H

#include <string>

namespace Zeplo {
namespace Error {

int GetLastError();
std::string GetErrorString(int code);
bool IsTimedOut(int code);
bool IsAddressInUse(int code);
bool IsConnectionRefused(int code);
void PrintSystemError(int code);

}  // namespace Error
}  // namespace Zeplo

#endif
