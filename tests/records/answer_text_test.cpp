// The record lists are written as text one record at a time. Each must answer
// byte for byte what the record road answers (the records read, the whole
// list made a tree, the tree written), on records chosen to stress the
// writing: escapes and control characters, emoji, text that is not UTF-8,
// absent values.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_list.hpp"
#include "records/fixture.hpp"
#include "records/records.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

class RecordAnswerText : public RecordsFixture {};

TEST_F(RecordAnswerText, ListsAreTheRecordRoadByteForByte) {
    new_record({{"title", "Línea \"uno\" 😀"}, {"content", "a\nb\tc \\ d"}, {"field_values", R"({"temp":36.5})"}});
    new_record({{"title", "Plain"}});
    sql("UPDATE records SET content = char(1, 31, 127) || CAST(X'41C3' AS TEXT) WHERE title = 'Plain'");

    for (const auto& [command, args] : {std::pair<std::string, Json>{"get_records", Json::object()},
                                        {"get_records_by_patient", Json{{"patientId", patient_}}}}) {
        core::Answer a = app_->dispatcher.call_as_sent(command, args);
        ASSERT_TRUE(a.ok) << command << ": " << a.value.dump();
        ASSERT_TRUE(a.text.has_value()) << command << " answered a tree";
        const auto list =
            command == "get_records" ? records::get_records(pool()) : records::get_records_by_patient(pool(), patient_);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(*a.text, core::dump_compact(core::list_json(list))) << command;
    }
    EXPECT_NE(core::dump_compact(ok("get_records")).find(R"("content":"\u0001\u001f)"), std::string::npos);
}

}  // namespace
}  // namespace talvenora::testing
