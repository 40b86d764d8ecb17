// talvenora-window: the desktop window `main` showing the interface that the
// core serves on 127.0.0.1. It holds no key and reads no database; it obeys
// the core over its standard input (one JSON object per line) and answers on
// its standard output. The core hands it the URL on a private pipe. Closing
// the window ends this process, which tells the core to shut down.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "download_name.hpp"

using Json = nlohmann::json;

namespace {

GtkWindow* main_window = nullptr;
std::string pending_input;

void reply(long id, const Json& result) {
    Json out = {{"id", id}, {"result", result}};
    // A file name that is not UTF-8 must not end the window: its odd bytes are
    // replaced, so the core answers that the file cannot be read.
    std::string line = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

void run_dialog(long id, const std::string& kind, const Json& options) {
    bool save = kind == "save";
    bool directory = options.value("directory", false);
    bool multiple = options.value("multiple", false);
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.value("title", save ? "Save" : "Open");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), main_window, action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        std::string p = options["defaultPath"];
        if (save) {
            gchar* base = g_path_get_basename(p.c_str());
            gtk_file_chooser_set_current_name(fc, base);
            g_free(base);
        }
    }
    if (options.contains("filters") && options["filters"].is_array()) {
        for (const auto& f : options["filters"]) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.value("name", "").c_str());
            if (f.contains("extensions") && f["extensions"].is_array()) {
                for (const auto& ext : f["extensions"]) {
                    if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
                }
            }
            gtk_file_chooser_add_filter(fc, filter);
        }
    }
    Json result = nullptr;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (multiple && !save) {
            result = Json::array();
            GSList* files = gtk_file_chooser_get_filenames(fc);
            for (GSList* l = files; l; l = l->next) {
                result.push_back(static_cast<char*>(l->data));
                g_free(l->data);
            }
            g_slist_free(files);
        } else {
            gchar* name = gtk_file_chooser_get_filename(fc);
            if (name) {
                result = name;
                g_free(name);
            }
        }
    }
    g_object_unref(chooser);
    reply(id, result);
}

void handle_line(const std::string& line) {
    Json msg;
    try {
        msg = Json::parse(line);
    } catch (...) {
        return;
    }
    // A request of an unexpected shape is answered, never allowed to end the window.
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return;
    std::string cmd = msg["cmd"];
    if (cmd == "focus") {
        gtk_window_present(main_window);
    } else if (cmd == "dialog") {
        long id = msg.contains("id") && msg["id"].is_number_integer() ? msg["id"].get<long>() : 0;
        try {
            run_dialog(id, msg.value("kind", "open"), msg.value("options", Json::object()));
        } catch (const std::exception&) {
            reply(id, nullptr);
        }
    } else if (cmd == "close") {
        gtk_window_close(main_window);
    }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        // The core went away: nothing is left to show.
        gtk_main_quit();
        return FALSE;
    }
    gchar buf[4096];
    gsize n = 0;
    GIOStatus st = g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr);
    if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return FALSE;
    }
    pending_input.append(buf, n);
    std::size_t nl;
    while ((nl = pending_input.find('\n')) != std::string::npos) {
        std::string line = pending_input.substr(0, nl);
        pending_input.erase(0, nl + 1);
        handle_line(line);
    }
    return TRUE;
}

// Asks where to save a download, offering its name reduced to one safe
// component; the chooser confirms before replacing a file, and only then may
// the download overwrite it. Cancelling cancels the download.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const std::string name = talvenora::window::safe_download_name(suggested ? suggested : "");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Save", main_window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    const gchar* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads) gtk_file_chooser_set_current_folder(fc, downloads);
    gtk_file_chooser_set_current_name(fc, name.c_str());
    bool chosen = false;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* uri = gtk_file_chooser_get_uri(fc)) {
            webkit_download_set_allow_overwrite(download, TRUE);
            webkit_download_set_destination(download, uri);
            g_free(uri);
            chosen = true;
        }
    }
    g_object_unref(chooser);
    if (!chosen) webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// Only the bridge's own origin may be shown in the window; other links open in
// the person's browser. A file the page made in memory (a `blob:` address of
// this origin) is downloaded, never shown.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string origin = static_cast<const char*>(data);
    if (uri && std::string(uri).rfind(origin, 0) == 0 && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    if (uri && std::string(uri).rfind("blob:" + origin, 0) == 0) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The microphone, for voice messages, to the interface's own origin only; a
// camera and every other permission the page may ask for are refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    const std::string origin = static_cast<const char*>(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    const bool own = uri && std::string(uri).rfind(origin, 0) == 0;
    bool allow = false;
    if (own && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        allow = webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_video_device(media);
    }
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// The print dialog proposes the page's title as the name of the file a
// "Print to File" saves: the interface sets the title to the export's file
// name before it asks to print. A slash would make the name a path, so it is
// replaced.
gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
    const gchar* title = webkit_web_view_get_title(view);
    if (!title || !*title) return FALSE;
    std::string name(title);
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    GtkPrintSettings* current = webkit_print_operation_get_print_settings(operation);
    GtkPrintSettings* settings = current ? gtk_print_settings_copy(current) : gtk_print_settings_new();
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, name.c_str());
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    return FALSE;  // WebKit goes on to show its print dialog with these settings
}

// The URL to show, token included, as the core handed it: one line on
// descriptor 3, a pipe only the core and this process hold. It is read once
// and the descriptor closed, so nothing else in this process (nor a program
// it starts) can read it again. The URL never travels in the arguments or
// the environment, which every user of the machine can read.
std::string read_launch_url() {
    constexpr int kLaunchFd = 3;
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(kLaunchFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 8192) break;
    }
    ::close(kLaunchFd);
    auto nl = text.find('\n');
    if (nl == std::string::npos) return "";
    return text.substr(0, nl);
}

}  // namespace

int main(int argc, char** argv) {
    std::string url = read_launch_url();
    if (url.rfind("http://", 0) != 0) {
        std::fprintf(stderr, "talvenora-window: started without the address to show; the core starts this program\n");
        return 2;
    }
    gtk_init(&argc, &argv);

    static std::string origin;
    {
        auto scheme = url.find("://");
        auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        origin = url.substr(0, slash) + "/";
    }

    main_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(main_window, "Talvenora");
    gtk_window_set_default_size(main_window, 1280, 800);
    GdkGeometry hints{};
    hints.min_width = 1024;
    hints.min_height = 700;
    gtk_window_set_geometry_hints(main_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(main_window, GTK_WIN_POS_CENTER);
    gtk_window_maximize(main_window);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(settings));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<char*>(origin.c_str()));
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download_started), nullptr);
    g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), const_cast<char*>(origin.c_str()));
    gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(view));
    g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(in, nullptr, nullptr);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);

    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(GTK_WIDGET(main_window));
    gtk_window_present(main_window);
    gtk_main();
    return 0;
}
