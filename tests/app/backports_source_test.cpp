// The set-up script adds bookworm-backports from the machine's own Debian
// mirror: its entry is made from the APT sources found, never from a host of
// its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

// The status starts at -1 so that an outcome that was never filled in cannot pass for a success.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the script on one APT folder and collects its exit status and both output streams, which
// pass through files in the scratch folder.
Outcome run_script(const fs::path& apt, const fs::path& scratch) {
    Outcome o;
    // The shell receives the script as $0, the APT folder as $1 and the two output files as $2 and
    // $3, so no path needs quoting inside the command text. Because of exec the script takes the
    // shell's place, and the status waited for is its own.
    talvenora::testing::ChildProcess p({"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>\"$3\"",
                                        TALVENORA_BACKPORTS_SCRIPT, apt.string(), (scratch / "out").string(),
                                        (scratch / "err").string()});
    // The wait comes first: the output files are only complete once the script has ended.
    o.status = p.wait(std::chrono::seconds(10));
    o.out = talvenora::testing::read_file(scratch / "out");
    o.err = talvenora::testing::read_file(scratch / "err");
    return o;
}

// Two stanzas parted by a blank line: the first has a comment between its fields and two suites on
// one line, the second is the security archive, whose address must not end up in the new entry.
const char* kDebianSources =
    "Types: deb\n"
    "# the snapshot this image was made from\n"
    "URIs: http://mirror.example.net/debian\n"
    "Suites: bookworm bookworm-updates\n"
    "Components: main\n"
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"
    "\n"
    "Types: deb\n"
    "URIs: http://mirror.example.net/debian-security\n"
    "Suites: bookworm-security\n"
    "Components: main\n";

}  // namespace

TEST(BackportsSource, TheEntryComesFromTheMachinesOwnDebianSources) {
    // A row gives the files to lay out, then the exact exit status and standard output expected.
    // Status 0 with empty output means that nothing needs adding; status 1 means that no usable
    // source was found.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // path below the APT folder, content
        int status;
        std::string out;
    } rows[] = {
        {"deb822 sources: the mirror and its fields, not the security archive",
         {{"sources.list.d/debian.sources", kDebianSources}},
         0,
         "Types: deb\nURIs: http://mirror.example.net/debian\nSuites: bookworm-backports\nComponents: main\n"
         "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"},
        {"a one-line source keeps its options; comments and source packages are passed over",
         {{"sources.list",
           "# deb http://deb.example.org/debian bookworm-backports main\n"
           "deb-src http://ftp.example.org/debian bookworm main\n"
           "deb [arch=amd64 signed-by=/etc/apt/keys/debian.gpg] http://ftp.example.org/debian bookworm main "
           "contrib # local mirror\n"}},
         0,
         "deb [arch=amd64 signed-by=/etc/apt/keys/debian.gpg] http://ftp.example.org/debian bookworm-backports main\n"},
        {"a disabled stanza and a file APT does not read are passed over",
         {{"sources.list.d/a.sources",
           "Enabled: no\nTypes: deb\nURIs: http://old.example.org/debian\nSuites: bookworm\nComponents: main\n"},
          {"sources.list.d/b.list.disabled", "deb http://other.example.org/debian bookworm-backports main\n"},
          {"sources.list.d/c.sources",
           "Types: deb deb-src\nURIs: http://new.example.org/debian\nSuites: bookworm\nComponents: main\n"
           "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n -----END PGP PUBLIC KEY BLOCK-----\n"}},
         0,
         "Types: deb\nURIs: http://new.example.org/debian\nSuites: bookworm-backports\nComponents: main\n"
         "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n -----END PGP PUBLIC KEY BLOCK-----\n"},
        {"backports already enabled: nothing to add",
         {{"sources.list.d/debian.sources", kDebianSources},
          {"sources.list.d/backports.list", "deb http://mirror.example.net/debian bookworm-backports main\n"}},
         0,
         ""},
        {"no Debian bookworm source at all",
         {{"sources.list.d/other.sources",
           "Types: deb\nURIs: https://deb.example.com/node\nSuites: nodistro\nComponents: main\n"}},
         1,
         ""},
        {"no sources", {}, 1, ""},
    };
    talvenora::testing::TempHome home;
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a folder of its own (apt-0, apt-1 and so on), so the sources of one row
        // cannot influence the next.
        fs::path apt = home.root() / ("apt-" + std::to_string(n++));
        // Made even for the row without files, and before any are written, since an ofstream
        // creates no folders.
        fs::create_directories(apt / "sources.list.d");
        for (const auto& [name, content] : r.files) std::ofstream(apt / name) << content;
        // The outputs land beside the APT folder, not in it, so they are never among the sources.
        // The shell's redirection empties them on each run.
        Outcome o = run_script(apt, home.root());
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_EQ(o.out, r.out);
        // A failing run must also say on standard error which suite it could not provide.
        if (r.status != 0) {
            EXPECT_NE(o.err.find("bookworm-backports"), std::string::npos) << o.err;
        }
    }
}
