// Reading a command line against a table of options, and the options part of --help from it.
#include "app/OptionTable.h"

#include "app/CommandLine.h"

namespace qv {
namespace {

bool Refuse(const std::string& message)
{
    UsageError(message);
    return false;
}

}  // namespace

void COptionTable::AddFlag(std::vector<std::string> names, std::string help, FlagHandler handler, bool endsParse)
{
    Option option{Kind::kFlag, std::move(names), {}, std::move(help), std::move(handler), {}, {}, endsParse};
    m_options.push_back(std::move(option));
}

void COptionTable::AddValue(std::vector<std::string> names, std::string valueName, std::string help,
                            ValueHandler handler)
{
    Option option{Kind::kValue, std::move(names), std::move(valueName), std::move(help), {}, std::move(handler), {},
                  false};
    m_options.push_back(std::move(option));
}

void COptionTable::AddText(std::vector<std::string> names, std::string valueName, std::string help, std::string& target,
                           std::string emptyMessage)
{
    AddValue(std::move(names), std::move(valueName), std::move(help),
             [&target, emptyMessage = std::move(emptyMessage)](const std::string& value) {
                 if (value.empty())
                     return emptyMessage;
                 target = value;
                 return std::string();
             });
}

void COptionTable::AddRefused(std::vector<std::string> names, Refusal refusal)
{
    Option option{Kind::kRefused, std::move(names), {}, {}, {}, {}, std::move(refusal), false};
    m_options.push_back(std::move(option));
}

const COptionTable::Option* COptionTable::Find(const std::string& name) const
{
    for (const Option& option : m_options) {
        for (const std::string& known : option.names) {
            if (known == name)
                return &option;
        }
    }
    return nullptr;
}

bool COptionTable::Parse(int argc, const char* const* argv) const
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (m_pArguments != nullptr && name == "--") {
            m_pArguments->insert(m_pArguments->end(), argv + i + 1, argv + argc);
            return true;
        }
        if (m_pArguments != nullptr && (name.empty() || name[0] != '-' || name == "-")) {
            m_pArguments->push_back(name);
            continue;
        }
        std::string value;
        bool joined = false;
        const std::size_t equals = name.find('=');
        if (m_bJoinedValues && name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            joined = true;
        }
        const Option* option = Find(name);
        if (option == nullptr) {
            if (!m_strArgumentNote.empty() && name.rfind("-", 0) != 0)
                return Refuse("unexpected argument '" + name + "': " + m_strArgumentNote);
            return Refuse("unknown option '" + name + "'");
        }
        switch (option->kind) {
        case Kind::kRefused:
            return Refuse(option->refusal(name));
        case Kind::kFlag:
            if (joined)
                return Refuse(name + " takes no value");
            option->flag();
            if (option->endsParse)
                return true;
            break;
        case Kind::kValue:
            if (!joined) {
                if (i + 1 >= argc)
                    return Refuse(name + " needs a value");
                value = argv[++i];
            }
            if (const std::string refused = option->value(value); !refused.empty())
                return Refuse(refused);
            break;
        }
    }
    return true;
}

std::string COptionTable::Help() const
{
    const std::string indent(m_nHelpColumn, ' ');
    std::string text;
    for (const Option& option : m_options) {
        if (option.help.empty())
            continue;
        std::string label = "  " + option.names.front();
        if (!option.valueName.empty())
            label += " " + option.valueName;
        text += label;
        if (label.size() < m_nHelpColumn)
            text += std::string(m_nHelpColumn - label.size(), ' ');
        else
            text += "\n" + indent;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = option.help.find('\n', start);
            text += option.help.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
            if (end == std::string::npos || end + 1 == option.help.size())
                break;
            start = end + 1;
            text += indent;
        }
    }
    return text;
}

}  // namespace qv
