// A program's options in one table, which both reads the command line and writes the options part
// of --help, so that the help cannot drift from what the program takes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qv {

class COptionTable {
public:
    // Empty when the value is taken, else the message of the usage error.
    using ValueHandler = std::function<std::string(const std::string& value)>;
    using FlagHandler = std::function<void()>;
    // The message that refuses an option, given the name it was used by.
    using Refusal = std::function<std::string(const std::string& name)>;

    // Help() starts the options' help lines at `helpColumn`; a name and value too long for that
    // column get a line of their own.
    explicit COptionTable(std::size_t helpColumn) : m_nHelpColumn(helpColumn) {}

    // Reads "--opt=VALUE" as well as "--opt VALUE"; a flag given a value that way is refused.
    void AcceptJoinedValues() { m_bJoinedValues = true; }
    // An argument that is not an option is refused as "unexpected argument 'X': `note`" rather
    // than as an unknown option.
    void RefuseArguments(std::string note) { m_strArgumentNote = std::move(note); }
    // Arguments that are not options (a lone "-" among them, and everything after "--") are
    // appended to `target` in order, for a program that takes a command and its operands.
    // `target` must outlive every Parse().
    void TakeArguments(std::vector<std::string>& target) { m_pArguments = &target; }

    // `names`: Help() shows the first, the others are aliases. `help`: the lines of its help,
    // separated by '\n'; empty leaves the option out of Help() but still takes it. An option
    // that `endsParse` stops the reading when it is met: what follows is not looked at.
    void AddFlag(std::vector<std::string> names, std::string help, FlagHandler handler, bool endsParse = false);
    void AddValue(std::vector<std::string> names, std::string valueName, std::string help, ValueHandler handler);
    // A value option that stores its text in `target` and refuses an empty one with
    // `emptyMessage`. `target` must outlive every Parse().
    void AddText(std::vector<std::string> names, std::string valueName, std::string help, std::string& target,
                 std::string emptyMessage);
    // An option that is known only to be refused, with or without a value.
    void AddRefused(std::vector<std::string> names, Refusal refusal);

    // Runs the handlers in command-line order. False at the first usage error, whose message is
    // already written (UsageError).
    bool Parse(int argc, const char* const* argv) const;

    // One entry per shown option, in the order they were added, each line ending in '\n'.
    std::string Help() const;

private:
    enum class Kind { kFlag, kValue, kRefused };
    struct Option {
        Kind kind;
        std::vector<std::string> names;
        std::string valueName;
        std::string help;
        FlagHandler flag;
        ValueHandler value;
        Refusal refusal;
        bool endsParse = false;
    };

    const Option* Find(const std::string& name) const;

    std::size_t m_nHelpColumn;
    bool m_bJoinedValues = false;
    std::string m_strArgumentNote;
    std::vector<std::string>* m_pArguments = nullptr;
    std::vector<Option> m_options;
};

}  // namespace qv
