// fake-cloud: the stand-in cloud account service as a program of its own, for
// the interface's end-to-end runs.
//
//   fake-cloud [--port N] [--account EMAIL PASSWORD FIRST LAST] [--organization NAME]
//
// Prints "FAKE_CLOUD_URL=http://127.0.0.1:<port>" and, for a seeded account
// and organization, "FAKE_CLOUD_ACCOUNT=<id>" and "FAKE_CLOUD_ORGANIZATION=<id>"
// (the account owns the organization), and "FAKE_CLOUD_DEVICE_IDENTITY_KEY=<base64>",
// the key its device identity assertions verify with. Scripts, more accounts, organizations,
// members, desktop codes and the request log are reached over HTTP under
// /__fake/ (see fake_cloud.cpp). Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fake_cloud.hpp"

int main(int argc, char** argv) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    unsigned port = 0;
    std::string org_name;
    talvenora::testing::FakeAccountInput account;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--account" && i + 4 < argc) {
            account.email = argv[++i];
            account.password = argv[++i];
            account.first_name = argv[++i];
            account.last_name = argv[++i];
        } else if (a == "--organization" && i + 1 < argc) {
            org_name = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: fake-cloud [--port N] [--account EMAIL PASSWORD FIRST LAST] [--organization NAME]\n");
            return 2;
        }
    }
    if (port > 65535) {
        std::fprintf(stderr, "fake-cloud: --port takes a number from 0 to 65535\n");
        return 2;
    }

    talvenora::testing::FakeCloud cloud("127.0.0.1", static_cast<std::uint16_t>(port));
    std::cout << "FAKE_CLOUD_DEVICE_IDENTITY_KEY=" << talvenora::testing::FakeCloud::device_identity_public_key()
              << std::endl;
    std::cout << "FAKE_CLOUD_URL=" << cloud.url() << std::endl;
    if (!account.email.empty()) {
        std::string id = cloud.add_account(account);
        std::cout << "FAKE_CLOUD_ACCOUNT=" << id << std::endl;
        if (!org_name.empty())
            std::cout << "FAKE_CLOUD_ORGANIZATION=" << cloud.add_organization(org_name, id) << std::endl;
    }
    int sig = 0;
    sigwait(&stop_signals, &sig);
    cloud.stop();
    return 0;
}
