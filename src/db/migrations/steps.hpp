// The 99 schema steps, one function each, defined in the steps_*.cpp files.
#pragma once

#include <cstdint>

#include "db/pool.hpp"

namespace talvenora::db::migrations {

// The CREATE statement of the one trigger the steps write.
extern const char* const kInventoryReservationTriggerSql;

void step_01(Pool& pool);
void step_02(Pool& pool);
void step_03(Pool& pool);
void step_04(Pool& pool);
void step_05(Pool& pool);
void step_06(Pool& pool);
void step_07(Pool& pool);
void step_08(Pool& pool);
void step_09(Pool& pool);
void step_10(Pool& pool);
void step_11(Pool& pool);
void step_12(Pool& pool);
void step_13(Pool& pool);
void step_14(Pool& pool);
void step_15(Pool& pool);
void step_16(Pool& pool);
void step_17(Pool& pool);
void step_18(Pool& pool);
void step_19(Pool& pool);
void step_20(Pool& pool);
void step_21(Pool& pool);
void step_22(Pool& pool);
void step_23(Pool& pool);
void step_24(Pool& pool);
void step_25(Pool& pool);
void step_26(Pool& pool);
void step_27(Pool& pool);
void step_28(Pool& pool);
void step_29(Pool& pool);
void step_30(Pool& pool);
void step_31(Pool& pool);
void step_32(Pool& pool);
void step_33(Pool& pool);
void step_34(Pool& pool);
void step_35(Pool& pool);
void step_36(Pool& pool);
void step_37(Pool& pool);
void step_38(Pool& pool);
void step_39(Pool& pool);
void step_40(Pool& pool);
void step_41(Pool& pool);
void step_42(Pool& pool);
void step_43(Pool& pool);
void step_44(Pool& pool);
void step_45(Pool& pool);
void step_46(Pool& pool);
void step_47(Pool& pool);
void step_48(Pool& pool);
void step_49(Pool& pool);
void step_50(Pool& pool);
void step_51(Pool& pool);
void step_52(Pool& pool);
void step_53(Pool& pool);
void step_54(Pool& pool);
void step_55(Pool& pool);
void step_56(Pool& pool);
void step_57(Pool& pool);
void step_58(Pool& pool);
void step_59(Pool& pool);
void step_60(Pool& pool);
void step_61(Pool& pool);
void step_62(Pool& pool);
// Indexes added to the schema after files already stood at its version;
// created again (if missing) each time such a file is opened, and one left
// out of it since, dropped.
void ensure_late_indexes(Pool& pool);
void ensure_figure_indexes(Pool& pool);
// The patient search's folded table (`patients_search`), its index and the
// triggers on `patients` that keep it current for every writer: made again
// when missing or written differently; a no-op otherwise. Made again for a
// practice of up to kInlineSearchRows patients, the table is filled at once;
// for a larger one it is left to fill_patient_search_step, so that opening
// the practice never waits on it, and patients_search_fill marks the table
// as incomplete until then (a fill cut short by the program's end goes on
// at the next open). True while rows remain to be written.
inline constexpr std::int64_t kInlineSearchRows = 2'000;
bool ensure_patient_search(Pool& pool);
// Writes the folded rows of up to `rows` more patients, in one transaction
// of its own, so that writers go between two steps. Returns the patients it
// covered; 0 when none remained (the table is then complete and its marker
// gone), -1 when the table was complete already.
std::int64_t fill_patient_search_step(Pool& pool, std::int64_t rows);
// True while the folded table lacks some patients' rows.
bool patient_search_filling(Connection& conn);
// Their statements, also run by the steps that create their tables.
extern const char* const kCalendarQueueIndexSql;
extern const char* const kChatDeliveryQueueAgeIndexSql;
extern const char* const kAppointmentSearchIndexesSql;
// Creates idx_audit_log_user over the rows that name a member, replacing an
// index over every row that an older file still has.
void ensure_audit_user_index(Pool& pool);
// Drops the entity index of field stamps that older files still have.
void drop_field_stamp_entity_index(Pool& pool);
void step_63(Pool& pool);
void step_64(Pool& pool);
void step_65(Pool& pool);
void step_66(Pool& pool);
void step_67(Pool& pool);
void step_68(Pool& pool);
void step_69(Pool& pool);
void step_70(Pool& pool);
void step_71(Pool& pool);
void step_72(Pool& pool);
void step_73(Pool& pool);
void step_74(Pool& pool);
void step_75(Pool& pool);
void step_76(Pool& pool);
void step_77(Pool& pool);
void step_78(Pool& pool);
void step_79(Pool& pool);
void step_80(Pool& pool);
void step_81(Pool& pool);
void step_82(Pool& pool);
void step_83(Pool& pool);
void step_84(Pool& pool);
void step_85(Pool& pool);
void step_86(Pool& pool);
void step_87(Pool& pool);
void step_88(Pool& pool);
void step_89(Pool& pool);
void step_90(Pool& pool);
void step_91(Pool& pool);
void step_92(Pool& pool);
void step_93(Pool& pool);
void step_94(Pool& pool);
void step_95(Pool& pool);
void step_96(Pool& pool);
void step_97(Pool& pool);
void step_98(Pool& pool);
void step_99(Pool& pool);

}  // namespace talvenora::db::migrations
