// settings-markdown: writes docs/settings.md from the settings table, to standard output or to
// the file named by its one argument.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "KnownSettings.h"

int main(int argc, char** argv)
{
    const std::string page = qv::KnownSettingsMarkdown();
    if (argc < 2) {
        std::cout << page;
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << page;
    out.close();
    if (!out) {
        std::fprintf(stderr, "settings-markdown: cannot write '%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
