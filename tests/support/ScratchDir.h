// A temporary folder for one test: removed afterwards, kept (and named) when the test failed; and
// the whole-file reads and writes the tests do in it.
#pragma once

#include <string>

namespace qv::test {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content with `bytes`.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace qv::test
