/*
 * Writes a snapshot as one JSON document and reads it back in two ways. read_snapshot_document
 * builds the whole SnapshotData in memory and throws SnapshotFormatError with the reason when the
 * shape is wrong. stream_snapshot_document lets PieceWalk cut the text into pieces and hands
 * metadata, tables, rows and baselines to the receiver as it goes, answering a bad shape with a
 * plain false. Both paths end in read_metadata, read_row and read_baseline, except that RowReader
 * takes plainly shaped rows first. The streaming path depends on the writer's order: metadata
 * before entities, and table names ascending.
 */
#include "lan/data/snapshot_document.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "core/json_number.hpp"
#include "core/json_writer.hpp"

namespace talvenora::lan::data {

using core::Json;

// total_size and checksum are written as the caller holds them; nothing is computed here. The
// counts call gets no key beforehand, unlike field_timestamps in write_snapshot_row, so it has to
// write the entity_counts name itself, which read_metadata requires.
void write_snapshot_metadata(core::JsonWriter& out, const SnapshotMetadata& m) {
    out.begin_object();
    out.key("created_at").string(m.created_at);
    out.key("created_by_device").string(m.created_by_device);
    out.key("organization_id").string(m.organization_id);
    wire::serialize_entity_counts(out, m.entity_counts);
    out.key("total_size").unsigned_integer(m.total_size);
    out.key("checksum").string(m.checksum);
    out.end_object();
}

// The reader demands all five members, so none may be left out, even for a row without stamps.
// RowReader also takes only these five names; a sixth would send each row through the slower tree
// reader.
void write_snapshot_row(core::JsonWriter& out, const SnapshotRow& row) {
    out.begin_object();
    out.key("id").string(row.id);
    out.key("data").value(row.data);
    out.key("field_timestamps");
    wire::serialize_field_timestamps(out, row.field_timestamps);
    out.key("created_at").string(row.created_at);
    out.key("updated_at").string(row.updated_at);
    out.end_object();
}

// Writes only the array; the caller has already written its key. An empty list comes out as an
// empty array, which both readers accept.
void write_baseline_rows(core::JsonWriter& out, const std::vector<BaselineRow>& rows) {
    out.begin_array();
    for (const BaselineRow& b : rows) {
        out.begin_object();
        out.key("purchase_order_id").string(b.purchase_order_id);
        out.key("item_id").string(b.item_id);
        out.key("lot_id").string(b.lot_id);
        out.key("value_before").number(b.value_before);
        out.end_object();
    }
    out.end_array();
}

// metadata has to stay ahead of entities, because stream_snapshot_document stops at entities when
// it has not yet seen metadata. It also needs the tables in strictly ascending name order, so the
// iteration order of s.entities matters here.
std::string write_snapshot_document(const SnapshotData& s) {
    core::JsonWriter out;
    out.begin_object();
    out.key("metadata");
    write_snapshot_metadata(out, s.metadata);
    out.key("entities").begin_object();
    for (const auto& [table, rows] : s.entities) {
        out.key(table).begin_array();
        for (const SnapshotRow& row : rows) write_snapshot_row(out, row);
        out.end_array();
    }
    out.end_object();
    out.key("po_receipt_baselines");
    write_baseline_rows(out, s.po_receipt_baselines);
    out.end_object();
    return out.take().text;
}

namespace {

// Where an object or array sits in the document, which decides whether a
// repeated key is refused (records) or keeps its later value (maps, free values).
enum class Place { Top, Metadata, Counts, Entities, RowList, Row, Stamps, Stamp, Baselines, Baseline, Free };

// One open object or array during parse_document. keys fills up only where a repeat is refused;
// last_key is kept for every object, because child_place needs it to tell what the next nested
// container is.
struct Level {
    Place place;
    std::set<std::string, std::less<>> keys;
    std::string last_key;
};

// The places whose members are fixed fields. Entities, Counts, Stamps and Free are left out, so
// there a repeated name passes and the later value wins.
bool is_record(Place p) {
    return p == Place::Top || p == Place::Metadata || p == Place::Row || p == Place::Stamp || p == Place::Baseline;
}

// Derives the place of a container from its parent's place and the last key read there. For
// example, the key "entities" at Top gives Entities, any table name below it gives RowList, its
// elements are Row, and "field_timestamps" in a Row gives Stamps, then Stamp. Whether the
// container is an object or an array is not looked at; the read functions check that later.
// Everything below Free stays Free, so the contents of a row's data are never treated as a record.
Place child_place(const Level* parent) {
    if (!parent) return Place::Top;
    const std::string& k = parent->last_key;
    switch (parent->place) {
        case Place::Top:
            if (k == "metadata") return Place::Metadata;
            if (k == "entities") return Place::Entities;
            if (k == "po_receipt_baselines") return Place::Baselines;
            return Place::Free;
        case Place::Metadata:
            return k == "entity_counts" ? Place::Counts : Place::Free;
        case Place::Entities:
            return Place::RowList;
        case Place::RowList:
            return Place::Row;
        case Place::Row:
            return k == "field_timestamps" ? Place::Stamps : Place::Free;
        case Place::Stamps:
            return Place::Stamp;
        case Place::Baselines:
            return Place::Baseline;
        default:
            return Place::Free;
    }
}

// Parses the whole text into a tree while a stack of Levels mirrors the open containers. The
// callback only checks and tracks: it returns true for every event, since false would make the
// parser drop that value from the tree.
Json parse_document(std::string_view bytes) {
    std::vector<Level> stack;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The outermost container arrives with depth 0, so exactly kMaxJsonDepth nested
                // containers pass and the next one throws.
                if (static_cast<std::size_t>(depth) >= core::kMaxJsonDepth)
                    throw SnapshotFormatError("nesting deeper than 512 levels");
                // Arrays are pushed as well as objects, so that each end event pops its own level.
                // The place is worked out from the parent before the push changes the top of the
                // stack.
                stack.push_back(Level{child_place(stack.empty() ? nullptr : &stack.back()), {}, {}});
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case Json::parse_event_t::key: {
                // A key event comes only inside an open object, so the stack is not empty here.
                // The name is already decoded, so two spellings of one name, one of them with
                // escapes, count as a repeat.
                Level& top = stack.back();
                std::string name = parsed.get<std::string>();
                if (is_record(top.place) && !top.keys.insert(name).second)
                    throw SnapshotFormatError("duplicate field `" + name + "`");
                top.last_key = std::move(name);
                break;
            }
            case Json::parse_event_t::value:
                break;
        }
        return true;
    };
    try {
        // The last two arguments make the parser throw on bad syntax and refuse comments.
        return Json::parse(bytes.begin(), bytes.end(), callback, true, false);
    } catch (const Json::parse_error& e) {
        throw SnapshotFormatError(e.what());
    }
}

// Returns a reference into the object, valid only as long as the object is. Callers run
// expect_object first, so that a value of the wrong kind is reported as such and not as a missing
// field.
const Json& member(const Json& object, const char* record, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) throw SnapshotFormatError(std::string("missing field `") + name + "` in " + record);
    return *it;
}

void expect_object(const Json& v, const char* what) {
    if (!v.is_object()) throw SnapshotFormatError("invalid type: " + core::describe_value(v) + ", expected " + what);
}

std::string snapshot_text_member(const Json& object, const char* record, const char* name) {
    const Json& v = member(object, record, name);
    if (!v.is_string())
        throw SnapshotFormatError("invalid type: " + core::describe_value(v) + ", expected a string for `" + name +
                                  "` in " + record);
    return v.get<std::string>();
}

// Takes a count in either integer form the tree may hold. 3 passes, while -1 and 3.0 throw: the
// first is negative, the second is a real even though its value is whole.
std::uint64_t count_value(const Json& v, const std::string& name) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw SnapshotFormatError("invalid value: " + core::describe_value(v) + ", expected a count for `" + name + "`");
}

// Presence is settled for the whole record before any type is looked at. With checksum missing and
// created_at holding a number, the error is therefore the missing checksum. The counts, total_size
// and checksum are handed on as read and are not compared with the rows here.
SnapshotMetadata read_metadata(const Json& v) {
    expect_object(v, "struct SnapshotMetadata");
    SnapshotMetadata m;
    // Every member is checked for presence first, in the record's order.
    for (const char* name :
         {"created_at", "created_by_device", "organization_id", "entity_counts", "total_size", "checksum"})
        (void)member(v, "SnapshotMetadata", name);
    m.created_at = snapshot_text_member(v, "SnapshotMetadata", "created_at");
    m.created_by_device = snapshot_text_member(v, "SnapshotMetadata", "created_by_device");
    m.organization_id = snapshot_text_member(v, "SnapshotMetadata", "organization_id");
    const Json& counts = member(v, "SnapshotMetadata", "entity_counts");
    expect_object(counts, "a map of counts");
    for (auto it = counts.begin(); it != counts.end(); ++it)
        m.entity_counts[it.key()] = count_value(it.value(), it.key());
    m.total_size = count_value(member(v, "SnapshotMetadata", "total_size"), "total_size");
    m.checksum = snapshot_text_member(v, "SnapshotMetadata", "checksum");
    return m;
}

// Takes the row by mutable reference because data is moved out of the tree, not copied; afterwards
// the tree holds a null there and the row must not be read again. data may be of any JSON kind and
// unknown members are ignored, which makes this reader wider than RowReader.
SnapshotRow read_row(Json& v) {
    expect_object(v, "struct EntitySnapshot");
    for (const char* name : {"id", "data", "field_timestamps", "created_at", "updated_at"})
        (void)member(v, "EntitySnapshot", name);
    SnapshotRow row;
    row.id = snapshot_text_member(v, "EntitySnapshot", "id");
    const Json& stamps = member(v, "EntitySnapshot", "field_timestamps");
    expect_object(stamps, "a map of field stamps");
    for (auto it = stamps.begin(); it != stamps.end(); ++it) {
        const Json& s = it.value();
        expect_object(s, "struct FieldTimestamp");
        for (const char* name : {"updated_at", "device_id"}) (void)member(s, "FieldTimestamp", name);
        row.field_timestamps[it.key()] = wire::FieldTimestamp{snapshot_text_member(s, "FieldTimestamp", "updated_at"),
                                                              snapshot_text_member(s, "FieldTimestamp", "device_id")};
    }
    row.created_at = snapshot_text_member(v, "EntitySnapshot", "created_at");
    row.updated_at = snapshot_text_member(v, "EntitySnapshot", "updated_at");
    // The presence check above guarantees that data exists; on a mutable object operator[] would
    // otherwise quietly add a null.
    row.data = std::move(v["data"]);
    return row;
}

BaselineRow read_baseline(const Json& v) {
    expect_object(v, "struct BaselineRow");
    for (const char* name : {"purchase_order_id", "item_id", "lot_id", "value_before"})
        (void)member(v, "BaselineRow", name);
    BaselineRow b;
    b.purchase_order_id = snapshot_text_member(v, "BaselineRow", "purchase_order_id");
    b.item_id = snapshot_text_member(v, "BaselineRow", "item_id");
    b.lot_id = snapshot_text_member(v, "BaselineRow", "lot_id");
    // v is const, where operator[] on a missing name is undefined behaviour, so the presence loop
    // above has to run first.
    const Json& value = v["value_before"];
    if (!value.is_number())
        throw SnapshotFormatError("invalid type: " + core::describe_value(value) +
                                  ", expected a number for `value_before` in BaselineRow");
    b.value_before = value.get<double>();
    return b;
}

// Walks the document's outer levels by hand and finds each piece's bytes;
// every piece is then read by the strict reader. Anything the walk does not
// take ends it (false); it checks only the glue between pieces and relies on
// the strict reader for what is inside each one.
class PieceWalk {
public:
    // Keeps only a view, and value returns views into the same text, so the bytes must outlive the
    // walk and each piece taken from it.
    explicit PieceWalk(std::string_view text) : s_(text) {}

    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        space();
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool peek(char c) {
        space();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool at_end() {
        space();
        return i_ == s_.size();
    }
    // A member name of printable ASCII without escapes, and its colon.
    bool name(std::string& out) {
        // Since escapes are refused, the raw bytes equal the decoded name, and the caller can
        // compare names for repeats and order without decoding them. A name with an escape or a
        // non-ASCII letter ends the walk instead.
        if (!eat('"')) return false;
        const std::size_t begin = i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        out.assign(s_.substr(begin, i_ - begin));
        ++i_;
        return eat(':');
    }
    // The bytes of the next value, which sits `depth` levels down; empty when
    // the walk cannot find its end or it nests too deep for the reader.
    std::string_view value(std::size_t depth) {
        space();
        const std::size_t begin = i_;
        if (i_ >= s_.size()) return {};
        const char first = s_[i_];
        if (first == '"') {
            if (!skip_string()) return {};
        } else if (first == '{' || first == '[') {
            // Counts brackets without matching their kinds, so a brace closed by a square bracket
            // still ends the piece here, and the strict reader then refuses it. Strings are
            // skipped whole, so a bracket inside one is not counted. The loop tests its condition
            // last because level is still 0 at the first bracket.
            std::size_t level = 0;
            do {
                const char c = s_[i_];
                if (c == '"') {
                    if (!skip_string()) return {};
                    continue;
                }
                if (c == '{' || c == '[') {
                    // depth is the number of containers already open around the piece. A row
                    // passed with depth 3 has its own brace at level 4, and reaching kMaxJsonDepth
                    // in total ends the walk.
                    if (depth + ++level >= core::kMaxJsonDepth) return {};
                } else if (c == '}' || c == ']') {
                    --level;
                }
                ++i_;
            } while (level > 0 && i_ < s_.size());
            if (level > 0) return {};
        } else {
            while (i_ < s_.size() && std::string_view(",}] \t\n\r").find(s_[i_]) == std::string_view::npos) ++i_;
        }
        // A scalar is cut at the next comma, closing bracket or white space. When one of these
        // stands where the value should be, as after a trailing comma, the piece is empty and the
        // readers refuse it.
        return s_.substr(begin, i_ - begin);
    }

private:
    // Starts on the opening quote and ends just past the closing one. A backslash skips the
    // character after it too, so an escaped quote does not end the string. If the text ends right
    // after a backslash, the index passes the end, the loop stops and the result is false.
    bool skip_string() {
        ++i_;
        while (i_ < s_.size()) {
            if (s_[i_] == '\\') {
                i_ += 2;
                continue;
            }
            if (s_[i_++] == '"') return true;
        }
        return false;
    }
    std::string_view s_;
    std::size_t i_ = 0;
};

// One piece by the strict reader; nullopt when it refuses it.
std::optional<Json> read_piece(std::string_view piece) {
    if (piece.empty()) return std::nullopt;
    try {
        return core::parse_strict(piece);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reads a row of the export's own shape straight into a SnapshotRow: the
// record's five members once each, "data" of scalar values under distinct
// names, "field_timestamps" of distinct fields each with its two texts.
// Values come out as the strict reader makes them. Anything else (arrays,
// nested objects, unknown or missing members, repeats, comments) makes it
// give up, and the row is read by the strict reader and read_row instead.
class RowReader {
public:
    // Boost's basic_parser requires these limits from its handler; the largest size_t means that
    // no size is refused here.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using Code = boost::json::error_code;
    using View = boost::json::string_view;

    // Needed before each row, since an earlier row may have stopped halfway. member_, field_ and
    // the stamp members are not cleared, because a key or the start of a stamp sets them before
    // they are read.
    void reset() {
        row_ = SnapshotRow{};
        depth_ = 0;
        seen_ = 0;
        in_ = In::Row;
        members_.clear();
        text_.clear();
        number_.clear();
    }
    SnapshotRow& row() { return row_; }

    bool on_document_begin(Code&) { return true; }
    bool on_document_end(Code&) { return true; }
    bool on_object_begin(Code& ec) {
        ++depth_;
        // Depth 1 is the row, 2 is data or field_timestamps, and 3 is a single stamp. Any other
        // object, such as one nested in data, falls through to give_up.
        if (depth_ == 1) return true;
        if (depth_ == 2 && member_ == kData) {
            in_ = In::Data;
            return true;
        }
        if (depth_ == 2 && member_ == kStamps) {
            in_ = In::Stamps;
            return true;
        }
        if (depth_ == 3 && in_ == In::Stamps) {
            // Checked at the start of the stamp, because the emplace at its end would silently
            // keep the first of two stamps for one field.
            if (row_.field_timestamps.count(field_)) return give_up(ec);
            stamp_ = {};
            stamp_seen_ = 0;
            return true;
        }
        return give_up(ec);
    }
    bool on_object_end(std::size_t, Code& ec) {
        --depth_;
        // seen_ collects one bit for each member, so 31 means that all five came. A row without
        // updated_at ends with 15 and gives up.
        if (depth_ == 0) return seen_ == kAll || give_up(ec);
        if (depth_ == 1 && in_ == In::Data) {
            if (!finish_data()) return give_up(ec);
            in_ = In::Row;
        } else if (depth_ == 1) {
            in_ = In::Row;
        } else if (depth_ == 2) {
            // 1 for updated_at and 2 for device_id make 3, so a stamp with only one of them gives
            // up.
            if (stamp_seen_ != 3) return give_up(ec);
            row_.field_timestamps.emplace(std::move(field_), std::move(stamp_));
        }
        return true;
    }
    bool on_array_begin(Code& ec) { return give_up(ec); }
    bool on_array_end(std::size_t, Code& ec) { return give_up(ec); }
    bool on_key_part(View part, std::size_t, Code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(View part, std::size_t, Code& ec) {
        text_.append(part.data(), part.size());
        bool fresh = true;
        if (depth_ == 1) {
            // An unknown name gives 0 and a repeated one finds its bit already in seen_; both make
            // fresh false. A second "id", for instance, meets bit 1 already set.
            member_ = text_ == "id"                 ? kId
                      : text_ == "data"             ? kData
                      : text_ == "field_timestamps" ? kStamps
                      : text_ == "created_at"       ? kCreated
                      : text_ == "updated_at"       ? kUpdated
                                                    : 0;
            fresh = member_ != 0 && !(seen_ & member_);
            seen_ |= member_;
        } else if (in_ == In::Data) {
            // The null only holds the place: the value that follows the key replaces it through
            // members_.back().
            members_.emplace_back(text_, Json());
        } else if (depth_ == 2) {
            field_ = text_;
        } else {
            stamp_member_ = text_ == "updated_at" ? 1 : text_ == "device_id" ? 2 : 0;
            fresh = stamp_member_ != 0 && !(stamp_seen_ & stamp_member_);
            stamp_seen_ |= stamp_member_;
        }
        text_.clear();
        return fresh || give_up(ec);
    }
    bool on_string_part(View part, std::size_t, Code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(View part, std::size_t, Code& ec) {
        text_.append(part.data(), part.size());
        bool taken = true;
        if (in_ == In::Data) {
            members_.back().second = Json(std::move(text_));
        } else if (depth_ == 1) {
            if (member_ == kId)
                row_.id = std::move(text_);
            else if (member_ == kCreated)
                row_.created_at = std::move(text_);
            else if (member_ == kUpdated)
                row_.updated_at = std::move(text_);
            else
                taken = false;
        } else if (depth_ == 3) {
            (stamp_member_ == 1 ? stamp_.updated_at : stamp_.device_id) = std::move(text_);
        } else {
            // Reached when a field's stamp is itself a string, or when the whole piece is one.
            taken = false;
        }
        // text_ may have just been moved from, which leaves its content unspecified, and the next
        // key or string appends to it.
        text_.clear();
        return taken || give_up(ec);
    }
    bool on_number_part(View part, Code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    // As the strict reader: a non-negative integer written without a sign is
    // unsigned; a real is read again from its text, correctly rounded.
    bool on_int64(std::int64_t v, View part, Code& ec) {
        const bool signed_text = core::written_with_minus(v, number_, part);
        number_.clear();
        return data_value(signed_text ? Json(v) : Json(static_cast<std::uint64_t>(v)), ec);
    }
    bool on_uint64(std::uint64_t v, View, Code& ec) {
        number_.clear();
        return data_value(Json(v), ec);
    }
    bool on_double(double, View part, Code& ec) {
        number_.append(part.data(), part.size());
        const std::optional<double> v = core::read_real(number_);
        number_.clear();
        return v ? data_value(Json(*v), ec) : give_up(ec);
    }
    bool on_bool(bool v, Code& ec) { return data_value(Json(v), ec); }
    bool on_null(Code& ec) { return data_value(Json(nullptr), ec); }
    bool on_comment_part(View, Code& ec) { return give_up(ec); }
    bool on_comment(View, Code& ec) { return give_up(ec); }

private:
    enum class In { Row, Data, Stamps };
    // One bit for each member, so that seen_ can record them in any order; kAll is their sum, 1 +
    // 2 + 4 + 8 + 16.
    static constexpr unsigned kId = 1, kData = 2, kStamps = 4, kCreated = 8, kUpdated = 16, kAll = 31;

    // The parser stops on false and reports the error through ec. Which code is set does not
    // matter, as RowPieces::read only tests whether there is one.
    static bool give_up(Code& ec) {
        ec = boost::json::error::exception;
        return false;
    }
    bool data_value(Json v, Code& ec) {
        // Numbers, booleans and null belong only directly inside the data object. A data member
        // that is itself a number or null also gives up here, and read_row then takes it.
        if (in_ != In::Data || depth_ != 2) return give_up(ec);
        members_.back().second = std::move(v);
        return true;
    }
    // The data object in the document's order, refused when a name repeats.
    bool finish_data() {
        // The views point into members_, so the repeat check has to finish before the names are
        // moved out below.
        names_.clear();
        for (const auto& m : members_) names_.push_back(m.first);
        std::sort(names_.begin(), names_.end());
        if (std::adjacent_find(names_.begin(), names_.end()) != names_.end()) return false;
        row_.data = Json::object();
        // Appends to the vector beneath the ordered object, which skips the search for an existing
        // name that the object's own insert makes each time. That is sound only because the names
        // were just found to be distinct.
        auto& items = static_cast<Json::object_t::Container&>(row_.data.get_ref<Json::object_t&>());
        items.reserve(members_.size());
        for (auto& [name, value] : members_) items.emplace_back(std::move(name), std::move(value));
        members_.clear();
        return true;
    }

    SnapshotRow row_;
    int depth_ = 0;
    unsigned seen_ = 0, member_ = 0, stamp_member_ = 0, stamp_seen_ = 0;
    In in_ = In::Row;
    std::string field_;
    wire::FieldTimestamp stamp_;
    std::vector<std::pair<std::string, Json>> members_;
    std::vector<std::string_view> names_;
    std::string text_, number_;
};

// One row: by the row reader where it can, else by the strict reader and
// read_row; nullopt when the row is refused.
class RowPieces {
public:
    RowPieces() : parser_(boost::json::parse_options{}) {}
    bool read(std::string_view piece, SnapshotRow& out) {
        // Resetting the parser does not touch the handler's own state, so both are reset for each
        // row.
        parser_.reset();
        parser_.handler().reset();
        boost::json::error_code ec;
        const std::size_t used = parser_.write_some(false, piece.data(), piece.size(), ec);
        // The row counts only if the parser finished and used every byte; otherwise the same bytes
        // are read again as a tree. The half-filled handler row is then left behind, and out is
        // untouched until a reader succeeds.
        if (!ec && parser_.done() && used == piece.size()) {
            out = std::move(parser_.handler().row());
            return true;
        }
        auto tree = read_piece(piece);
        if (!tree) return false;
        try {
            out = read_row(*tree);
        } catch (const SnapshotFormatError&) {
            return false;
        }
        return true;
    }

private:
    boost::json::basic_parser<RowReader> parser_;
};

}  // namespace

// Pieces are handed over while the rest of the text is still unread, so false can come after rows
// were already delivered; the caller may rely on them only once this returns true. Baselines
// arrive as one list, before or after the tables, and not at all when the member is absent.
bool stream_snapshot_document(std::string_view bytes, SnapshotPieces& pieces) {
    PieceWalk walk(bytes);
    RowPieces rows;
    SnapshotRow read;
    if (!walk.eat('{')) return false;
    std::set<std::string, std::less<>> seen;
    bool first = true;
    while (!walk.eat('}')) {
        if (!first && !walk.eat(',')) return false;
        first = false;
        std::string member;
        // Any repeated top-level name ends the walk, including names that are not otherwise used.
        if (!walk.name(member) || !seen.insert(member).second) return false;
        if (member == "entities") {
            // Ensures that the receiver has the metadata before the first table begins.
            if (!seen.count("metadata") || !walk.eat('{')) return false;
            std::string previous;
            bool first_table = true;
            while (!walk.eat('}')) {
                if (!first_table && !walk.eat(',')) return false;
                std::string table;
                // Strictly ascending names also rule out a repeated table without keeping a set:
                // after "items", neither "items" nor "batches" is taken.
                if (!walk.name(table) || (!first_table && table <= previous) || !walk.eat('[')) return false;
                first_table = false;
                pieces.begin_table(table);
                std::size_t count = 0;
                while (!walk.eat(']')) {
                    if (count > 0 && !walk.eat(',')) return false;
                    // The 3 counts the containers around a row: the document, entities and the
                    // table's array.
                    if (!rows.read(walk.value(3), read)) return false;
                    pieces.row(read);
                    ++count;
                }
                // Called for an empty table too, with a count of 0.
                pieces.end_table(table, count);
                previous = std::move(table);
            }
            continue;
        }
        auto value = read_piece(walk.value(1));
        if (!value) return false;
        // Other members are read only to be checked, then skipped.
        if (member == "metadata") {
            SnapshotMetadata metadata;
            try {
                metadata = read_metadata(*value);
            } catch (const SnapshotFormatError&) {
                return false;
            }
            pieces.metadata(metadata);
        } else if (member == "po_receipt_baselines") {
            if (!value->is_array()) return false;
            std::vector<BaselineRow> rows;
            try {
                for (const Json& b : *value) rows.push_back(read_baseline(b));
            } catch (const SnapshotFormatError&) {
                return false;
            }
            pieces.baselines(rows);
        }
    }
    // Refuses text left after the closing brace, and a document that lacks metadata or entities.
    return walk.at_end() && seen.count("metadata") && seen.count("entities");
}

SnapshotData read_snapshot_document(std::string_view bytes) {
    // A document without repeated keys reads by the fast strict reader; one
    // it refuses is read again by the reader that knows where a repeated key
    // is allowed, and which words the refusal.
    Json doc;
    // The first refusal is dropped, whatever its reason; if parse_document refuses the text as
    // well, its message is the one the caller sees.
    try {
        doc = core::parse_strict(bytes);
    } catch (const std::exception&) {
        doc = parse_document(bytes);
    }
    expect_object(doc, "struct SnapshotData");
    (void)member(doc, "SnapshotData", "metadata");
    (void)member(doc, "SnapshotData", "entities");
    SnapshotData out;
    // Both members were checked for presence above, as operator[] on this mutable tree would add a
    // null for a missing name.
    out.metadata = read_metadata(doc["metadata"]);
    Json& entities = doc["entities"];
    expect_object(entities, "a map of tables");
    for (auto it = entities.begin(); it != entities.end(); ++it) {
        Json& rows = it.value();
        if (!rows.is_array())
            throw SnapshotFormatError("invalid type: " + core::describe_value(rows) + ", expected a sequence of rows");
        std::vector<SnapshotRow>& list = out.entities[it.key()];
        list.clear();
        list.reserve(rows.size());
        for (Json& row : rows) list.push_back(read_row(row));
        rows = Json();  // the tree's copy of the rows goes as soon as they are read
    }
    auto baselines = doc.find("po_receipt_baselines");
    // Unlike metadata and entities this member may be absent, which leaves the list empty; a null
    // in its place is still refused.
    if (baselines != doc.end()) {
        if (!baselines->is_array())
            throw SnapshotFormatError("invalid type: " + core::describe_value(*baselines) +
                                      ", expected a sequence of baselines");
        for (const Json& b : *baselines) out.po_receipt_baselines.push_back(read_baseline(b));
    }
    return out;
}

}  // namespace talvenora::lan::data
