// The environment of a child process the tests start: this process's own,
// with the given "NAME=value" entries added or put in place of their names.
#ifndef TCLINK_TESTS_SUPPORT_CHILD_ENVIRONMENT_H
#define TCLINK_TESTS_SUPPORT_CHILD_ENVIRONMENT_H

#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace tclink::testing {

inline std::vector<std::string> ChildEnvironment(const std::vector<std::string> &overrides) {
    std::map<std::string, std::string> byName;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        byName[text.substr(0, text.find('='))] = text;
    }
    for (const std::string &text : overrides) byName[text.substr(0, text.find('='))] = text;
    std::vector<std::string> entries;
    for (const auto &[name, text] : byName) entries.push_back(text);
    return entries;
}

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_SUPPORT_CHILD_ENVIRONMENT_H
