// Dental images: a patient's radiographs and clinical photographs.
//
// The full-size original lives in the attachment store (deduplicated by
// content within the organization); the row in `dental_images` holds the
// description, the thumbnail itself and the original's attachment id, so a
// patient's list with its thumbnails is one query. Images are never edited;
// a deleted image is soft-deleted and its original's bytes leave the store
// once no live image, document or chat message names them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/refusals.hpp"
#include "db/pool.hpp"

namespace talvenora::dental {

// Upper bounds of the decoded sizes, tested on the base64 text's length.
inline constexpr std::size_t kMaxImageOriginalBytes = 104857600;  // 100 MiB
inline constexpr std::size_t kMaxImageThumbnailBytes = 2097152;   // 2 MiB

struct StoreDentalImageInput {
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::optional<std::string> tooth_fdi_list;
    std::string image_type;
    std::optional<bool> is_diagnostic;
    std::optional<std::string> mime_type;
    std::optional<std::string> original_format;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> note;
    // Views into the decoded argument object, which outlives the store: a
    // 100 MiB original is not copied on its way to the decoder.
    std::string_view original_b64;
    std::string_view thumbnail_b64;
    // The argument text the original is read from, when the command owns it:
    // let go once decoded, so that a large original is not held as text and
    // bytes while it is stored. `original_b64` is not read after that.
    std::string* original_text = nullptr;
    // The original's bytes themselves, when they came as the request's raw
    // body: then `original_b64` is empty and not read.
    std::optional<std::string> original_bytes;
};
// Reads the input object strictly; throws core::DecodeError with the reason.
StoreDentalImageInput decode_store_dental_image_input(const core::Json& v);
// The same, from an input object the caller owns: the original's text is let
// go as soon as it is decoded.
StoreDentalImageInput take_store_dental_image_input(core::Json& v);
// The input of a store whose original is the request's raw body: every field
// but `original_b64`, which must be left out. Throws core::DecodeError.
StoreDentalImageInput decode_store_dental_image_fields(const core::Json& v, std::string original);

struct DentalImage {
    std::string id;
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::optional<std::string> tooth_fdi_list;
    std::string image_type;
    std::int64_t is_diagnostic = 0;
    std::string captured_at;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> byte_size;
    std::optional<std::string> sha256;
    std::optional<std::string> attachment_id;
    std::optional<std::string> note;
    std::optional<std::string> thumbnail_b64;
};
void write_json(core::JsonWriter& w, const DentalImage& image);

// None when a base64 text of `length` characters decodes to at most `limit`
// bytes by the estimate floor((length + 3) / 4) * 3; else the refusal `code`
// with the estimate and the limit ("... is too large: up to {estimate} bytes
// (limit {limit} bytes)").
std::optional<core::CommandError> check_base64_payload_size(core::RefusalCodeName code, std::size_t length,
                                                            std::size_t limit);

// Stores the original in the attachment store and the row with its
// thumbnail, recorded through the write path in one transaction; a failure
// leaves no row and takes back bytes that no other row names. Returns the new
// image's id. Refusals (size, base64) come before anything is written.
std::string store_dental_image(const std::shared_ptr<db::Pool>& pool, const StoreDentalImageInput& input);
// Live images of the patient, newest capture first, ties by larger id first.
std::vector<DentalImage> get_dental_images(db::Pool& pool, const std::string& patient_id);
// The original's bytes, or none when no live dental image names the
// attachment id or the store has no such bytes.
std::optional<std::vector<std::uint8_t>> get_dental_image_original(const std::shared_ptr<db::Pool>& pool,
                                                                   const std::string& attachment_id);
// Soft-deletes the image; its original's bytes leave the store when no live
// image, document or chat message names them any more.
void delete_dental_image(const std::shared_ptr<db::Pool>& pool, const std::string& id);

}  // namespace talvenora::dental
