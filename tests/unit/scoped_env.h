/*
 * Saves an environment variable's value on construction, changes it, and restores the old state on
 * destruction, so nested scopes unwind in reverse order.
 */
#ifndef TAVLO_TESTS_SCOPED_ENV_H
#define TAVLO_TESTS_SCOPED_ENV_H

#include <cstdlib>
#include <string>

namespace TestSupport {

// Sets (or, with null, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name)
    {
        const char* old = std::getenv(name);
        had_old = old != nullptr;
        // Copied before the change, because setenv or unsetenv may invalidate what getenv
        // returned.
        if (had_old)
            old_value = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_old)
            setenv(name, old_value.c_str(), 1);
        else
            unsetenv(name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Not copied, so the caller's text must outlive this object.
    const char* name;
    bool had_old;
    std::string old_value;
};

}  // namespace TestSupport

#endif
