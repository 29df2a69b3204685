// The command line and environment of a child process the tests start, as
// posix_spawn takes them: the program and its arguments, and this process's
// environment with the given "NAME=value" entries added or put in place of
// their names.
#ifndef TCLINK_TESTS_SUPPORT_CHILD_COMMAND_H
#define TCLINK_TESTS_SUPPORT_CHILD_COMMAND_H

#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace tclink::testing {

class ChildCommand {
public:
    ChildCommand(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &overrides)
        : words_{program} {
        words_.insert(words_.end(), args.begin(), args.end());
        std::map<std::string, std::string> byName;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            byName[text.substr(0, text.find('='))] = text;
        }
        for (const std::string &text : overrides) byName[text.substr(0, text.find('='))] = text;
        for (const auto &[name, text] : byName) environment_.push_back(text);
        for (std::string &word : words_) argv_.push_back(word.data());
        argv_.push_back(nullptr);
        for (std::string &entry : environment_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    ChildCommand(const ChildCommand &) = delete;
    ChildCommand &operator=(const ChildCommand &) = delete;

    const char *Program() const { return words_.front().c_str(); }
    char *const *Argv() const { return argv_.data(); }
    char *const *Envp() const { return envp_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<std::string> environment_;
    std::vector<char *> argv_;
    std::vector<char *> envp_;
};

}  // namespace tclink::testing

#endif  // TCLINK_TESTS_SUPPORT_CHILD_COMMAND_H
