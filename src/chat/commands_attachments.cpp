// The commands of chat attachments: upload one, read its bytes, save a copy
// for opening and save it where the person chose.
#include <cstdint>
#include <string>
#include <vector>

#include "chat/attachments.hpp"
#include "chat/store.hpp"
#include "core/byte_road.hpp"
#include "core/json.hpp"
#include "core/refusals.hpp"
#include "db/pool.hpp"
#include "platform/file_grants.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"

namespace talvenora::chat {

namespace {

using core::Json;
using platform::errno_text;
using Fd = platform::UniqueFd;

}  // namespace

void register_chat_attachment_commands(core::CommandRegistry& registry) {
    registry.add("chat_attach_upload", [](core::CommandContext& cx, const core::Args& a) -> core::Reply {
        std::string user = attachment_signed_in_user(cx);
        const core::Payload& payload = a.payload();
        // The bare body, or the bytes road's body beside its (unused)
        // arguments. A JSON call carries no request headers at all, so it
        // is told what it lacks rather than which header is missing.
        const bool raw = payload.is_raw || core::has_raw_body(payload);
        if (!raw && payload.headers.empty()) throw core::refusal("ATTACHMENT_UPLOAD_REQUIRES_RAW_REQUEST");
        std::string room = header_value(payload, "x-room-id");
        std::string mime = header_value(payload, "x-mime");
        if (!raw) throw core::refusal("ATTACHMENT_UPLOAD_REQUIRES_RAW_REQUEST");
        ChatEnv env = chat_env(cx.states(), db::current_pool(cx));
        UploadedAttachment up = upload_chat_attachment(env, user, room, mime, core::take_raw_body(a));
        Json out = Json::object();
        out["attachmentId"] = up.attachment_id;
        out["sha256"] = up.sha256;
        out["byteSize"] = up.byte_size;
        return out;
    });

    registry.add("chat_attachment_data", [](core::CommandContext& cx, const core::Args& a) -> core::Reply {
        std::string user = attachment_signed_in_user(cx);
        std::string id = a.required<std::string>("attachmentId");
        ChatEnv env = chat_env(cx.states(), db::current_pool(cx));
        return core::byte_value(read_chat_attachment(env, id, user), core::BytesForm::Base64Text);
    });

    registry.add("chat_attachment_save_for_open", [](core::CommandContext& cx, const core::Args& a) -> core::Reply {
        std::string user = attachment_signed_in_user(cx);
        std::string id = a.required<std::string>("attachmentId");
        std::string file_name = a.required<std::string>("fileName");
        ChatEnv env = chat_env(cx.states(), db::current_pool(cx));
        std::vector<std::uint8_t> bytes = read_chat_attachment(env, id, user);
        Fd dir(open_temp_folder());
        const std::string name = temp_copy_name(id, file_name);
        write_by_replacement(dir.get(), name, bytes);
        return Json((platform::temp_attachments_dir() / name).string());
    });

    registry.add("chat_attachment_save_as", [](core::CommandContext& cx, const core::Args& a) -> core::Reply {
        std::string user = attachment_signed_in_user(cx);
        std::string id = a.required<std::string>("attachmentId");
        std::string dest = a.required<std::string>("destPath");
        ChatEnv env = chat_env(cx.states(), db::current_pool(cx));
        std::vector<std::uint8_t> bytes = read_chat_attachment(env, id, user);
        std::string name;
        platform::GrantedFile folder = platform::open_granted_parent(dest, name);
        if (!folder.granted) throw core::refusal("COULD_NOT_SAVE_FILE_PLACE");
        if (folder.fd < 0) throw system_refusal(errno_text(folder.error));
        Fd dir(folder.fd);
        // A saved file gets the mode any new file of the person gets.
        write_by_replacement(dir.get(), name, bytes, 0666, false);
        return Json(nullptr);
    });
}

}  // namespace talvenora::chat
