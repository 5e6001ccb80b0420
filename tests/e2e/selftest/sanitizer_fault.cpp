// Makes the sanitizer of its build report, so that a test can see where the
// report goes:
//   sanitizer_fault leak       memory that is never freed (AddressSanitizer)
//   sanitizer_fault overflow   a signed overflow (UndefinedBehaviorSanitizer)
//   sanitizer_fault race       two threads writing one int (ThreadSanitizer)
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

char* volatile leaked;
volatile int largest = INT_MAX;
int shared;

void Write() { shared++; }

}  // namespace

int main(int argc, char** argv)
{
    const char* mode = argc == 2 ? argv[1] : "";
    if (std::strcmp(mode, "leak") == 0) {
        leaked = new char[64];
        leaked = nullptr;
    } else if (std::strcmp(mode, "overflow") == 0) {
        std::printf("%d\n", largest + 1);
    } else if (std::strcmp(mode, "race") == 0) {
        std::thread first(Write), second(Write);
        first.join();
        second.join();
    } else {
        std::fprintf(stderr, "usage: sanitizer_fault leak|overflow|race\n");
        return 2;
    }
    return 0;
}
