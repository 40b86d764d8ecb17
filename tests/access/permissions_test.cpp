/*
 * Checks how the permission entries stored with a role become a set of catalogue permissions, and
 * the helpers around that. An entry is trimmed and lower-cased, its action is translated where
 * needed, and whatever then fits no catalogue permission is dropped without an error. The helpers
 * find a permission's area, expand an area, order a set, trim Unicode white space and recognise
 * the words for whole access.
 */
#include "access/permissions.hpp"

#include <gtest/gtest.h>

using namespace talvenora::access;

namespace {

// Takes the texts as they are, without normalising them, so the expected sets do not depend on the
// code under test.
PermissionSet permissions_of(std::initializer_list<const char*> items) {
    PermissionSet s;
    for (const char* i : items) s.insert(i);
    return s;
}

struct NormCase {
    std::vector<std::string> stored;
    PermissionSet expected;
};

// The last entry's literal is split in two because the e that follows would otherwise be read as
// another digit of the hex escape.
TEST(NormalizePermissions, ConvertsStoredListsToCatalogueSets) {
    // The action read becomes view, and write becomes the area's changing permissions along with
    // view: inventory:write gives inventory:manage and inventory:view. An exact action also brings
    // the view of its area, so billing:create adds billing:view, but users:manage stands alone
    // because users has no view. For records, the broad actions read, write and all reach into
    // prescriptions as well, which exact ones such as records:create do not.
    const std::vector<NormCase> cases = {
        {{}, {}},
        {{"  PATIENTS:View \t"}, permissions_of({"patients:view"})},
        {{"patients:all"}, permissions_of({"patients:create", "patients:delete", "patients:edit", "patients:view"})},
        {{"records:write"},
         permissions_of({"prescriptions:create", "prescriptions:edit", "prescriptions:view", "records:create",
                         "records:delete", "records:edit", "records:view"})},
        {{"Records:ALL"},
         permissions_of({"prescriptions:create", "prescriptions:edit", "prescriptions:view", "records:create",
                         "records:delete", "records:edit", "records:view"})},
        {{"records:read"}, permissions_of({"prescriptions:view", "records:view"})},
        {{"reports:read"}, permissions_of({"reports:view"})},
        {{"billing:create"}, permissions_of({"billing:create", "billing:view"})},
        {{"patients:delete"}, permissions_of({"patients:delete", "patients:view"})},
        {{"inventory:write"}, permissions_of({"inventory:manage", "inventory:view"})},
        {{"users:manage"}, permissions_of({"users:manage"})},
        // An exact records entry brings nothing of prescriptions.
        {{"records:create"}, permissions_of({"records:create", "records:view"})},
        // Dropped: unknown areas, bare words, empty or unknown actions, two colons.
        {{"services:all"}, {}},
        {{"documents:read"}, {}},
        {{"all"}, {}},
        {{"admin"}, {}},
        {{"patients"}, {}},
        {{"patients:"}, {}},
        {{"patients:manage"}, {}},
        {{"patients:view:extra"}, {}},
        {{"prescriptions:delete"}, {}},
        {{"billing:delete"}, {}},
        {{""}, {}},
        {{"users:read"}, {}},
        // Unicode white space around an entry is trimmed (no-break and ideographic spaces).
        {{"\xC2\xA0reports:view\xE3\x80\x80"}, permissions_of({"reports:view"})},
        // A non-ASCII letter is not folded, so the entry matches nothing.
        {{"patients:v\xC4\xB0"
          "ew"},
         {}},
    };
    for (const auto& c : cases) {
        std::string label;
        // The brackets make blanks and empty entries visible in a failure message.
        for (const auto& s : c.stored) label += "[" + s + "]";
        EXPECT_EQ(normalize_permissions(c.stored), c.expected) << label;
    }
}

TEST(NormalizePermissions, SystemRolesGrantWhatTheirListsSay) {
    auto manager = normalize_permissions({"patients:all", "appointments:all", "records:all", "inventory:all",
                                          "services:all", "billing:all", "reports:read", "staff:all", "documents:all"});
    // Patients give 4, records with prescriptions 7, billing 3, reports 1 and staff 2, which is
    // 17; appointments and inventory bring the other 6. Services and documents have nothing in the
    // catalogue and add nothing.
    EXPECT_EQ(manager.size(), 23u);
    for (const char* absent : {"settings:view", "settings:manage", "users:manage"}) {
        EXPECT_EQ(manager.count(absent), 0u) << absent;
    }

    auto user =
        normalize_permissions({"patients:read", "patients:write", "appointments:all", "records:read", "records:write",
                               "inventory:read", "services:read", "billing:read", "documents:read"});
    // Records with prescriptions give 7, inventory:view and billing:view one each, and patients
    // and appointments the other 8.
    EXPECT_EQ(user.size(), 17u);
    EXPECT_EQ(user.count("inventory:view"), 1u);
    EXPECT_EQ(user.count("inventory:manage"), 0u);
    EXPECT_EQ(user.count("billing:view"), 1u);
    EXPECT_EQ(user.count("billing:create"), 0u);

    auto readonly = normalize_permissions({"patients:read", "appointments:read", "records:read", "inventory:read",
                                           "services:read", "billing:read", "documents:read"});
    // Seven entries give six permissions: services and documents drop out, and records:read brings
    // prescriptions:view besides its own.
    EXPECT_EQ(readonly, permissions_of({"appointments:view", "billing:view", "inventory:view", "patients:view",
                                        "prescriptions:view", "records:view"}));
}

TEST(NormalizePermissions, OrderAndRepetitionDoNotMatter) {
    std::vector<std::string> list = {"billing:create", "records:read", "users:manage", "inventory:write"};
    auto expected = normalize_permissions(list);
    // records:read appears twice and billing:create is in capitals; both collapse into the same
    // set.
    std::vector<std::string> shuffled = {"inventory:write", "users:manage", "records:read",
                                         "billing:create",  "records:read", "BILLING:create"};
    EXPECT_EQ(normalize_permissions(shuffled), expected);
}

TEST(Permissions, AreaAndCatalogueOrder) {
    // The area is the text before the first colon, or the whole text when there is none.
    EXPECT_EQ(permission_area("records:view"), "records");
    EXPECT_EQ(permission_area("records"), "records");
    EXPECT_EQ(permission_area("a:b:c"), "a");

    PermissionSet s;
    // Expansion adds to the set it is given and does not clear it, so the size below still counts
    // the billing entries.
    expand_permission_area("billing", s);
    EXPECT_EQ(s, permissions_of({"billing:create", "billing:edit", "billing:view"}));
    expand_permission_area("Billing", s);  // byte for byte: adds nothing new
    // No catalogue permission belongs to services, so the set stays at three.
    expand_permission_area("services", s);
    EXPECT_EQ(s.size(), 3u);

    // Byte order in the set, catalogue order in the role list.
    auto set = permissions_of({"users:manage", "billing:view", "patients:create", "patients:view"});
    EXPECT_EQ(std::vector<std::string>(set.begin(), set.end()),
              (std::vector<std::string>{"billing:view", "patients:create", "patients:view", "users:manage"}));
    EXPECT_EQ(in_catalogue_order(set),
              (std::vector<std::string>{"patients:view", "patients:create", "billing:view", "users:manage"}));
}

TEST(Permissions, WholeAccessMarkersAndTrim) {
    EXPECT_TRUE(is_whole_access_marker("  ADMIN ", "admin"));
    EXPECT_TRUE(is_whole_access_marker("All", "all"));
    // The whole trimmed entry must equal the word, so a trailing colon is enough to miss.
    EXPECT_FALSE(is_whole_access_marker("all:", "all"));
    // Only the ends are trimmed, including white space of several bytes; the blank between x and y
    // stays.
    EXPECT_EQ(trim_unicode("\xE2\x80\x83 x y\n\xE2\x80\xA8"), "x y");
    EXPECT_EQ(trim_unicode("\xC2\xA0"), "");
    EXPECT_EQ(trim_unicode(""), "");
    // Invalid bytes stop the trim and are kept.
    EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
    // The incomplete sequence at the end stops the trim there, so even the complete space in front
    // of it is kept, while the one at the start is removed.
    EXPECT_EQ(trim_unicode("\xC2\x85x\xE2\x80\x85\xE2\x80"), "x\xE2\x80\x85\xE2\x80");  // a cut-off end is kept
}

}  // namespace
