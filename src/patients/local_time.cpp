#include "patients/local_time.hpp"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>

namespace talvenora::patients {

namespace chr = std::chrono;

namespace {

core::TimePoint as_time_point(chr::sys_time<chr::nanoseconds> t) {
    return chr::time_point_cast<core::TimePoint::duration>(t);
}

}  // namespace

const date::time_zone* local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        const std::string zoneinfo = "/usr/share/zoneinfo/";
        if (name.rfind(zoneinfo, 0) == 0) name = name.substr(zoneinfo.size());
        try {
            return date::locate_zone(name);
        } catch (const std::exception&) {
            // An unknown zone name: the system's zone is used below.
        }
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return date::locate_zone("UTC");
    }
}

LocalInstants resolve_local_time(LocalTime wall, const date::time_zone* zone) {
    const date::local_time<chr::nanoseconds> local{wall.time_since_epoch()};
    const date::local_info info = zone->get_info(chr::floor<chr::seconds>(local));
    const chr::sys_time<chr::nanoseconds> as_utc{local.time_since_epoch()};
    LocalInstants out;
    switch (info.result) {
        case date::local_info::unique:
            out.kind = LocalInstants::Kind::unique;
            out.earliest = out.latest = as_time_point(as_utc - info.first.offset);
            break;
        case date::local_info::nonexistent:
            out.kind = LocalInstants::Kind::nonexistent;
            break;
        case date::local_info::ambiguous:
            out.kind = LocalInstants::Kind::ambiguous;
            out.earliest = as_time_point(as_utc - info.first.offset);
            out.latest = as_time_point(as_utc - info.second.offset);
            break;
    }
    return out;
}

std::optional<core::TimePoint> unique_instant(LocalTime wall, const date::time_zone* zone) {
    LocalInstants r = resolve_local_time(wall, zone);
    if (r.kind != LocalInstants::Kind::unique) return std::nullopt;
    return r.earliest;
}

LocalTime to_local_time(core::TimePoint t, const date::time_zone* zone) {
    const auto local = zone->to_local(chr::time_point_cast<chr::nanoseconds>(t));
    return LocalTime{local.time_since_epoch()};
}

std::string local_date_text(core::TimePoint t, const date::time_zone* zone) {
    const chr::year_month_day ymd{chr::floor<chr::days>(to_local_time(t, zone))};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

}  // namespace talvenora::patients
