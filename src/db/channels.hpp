#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tavrel::db {

// The LISTEN/NOTIFY channels of the instances sharing one database (what each carries:
// cluster::Bus). The store sends kAdmitChannel when a take hands a waiting submitter to a
// worker; the schema's tavrel_admit sends kAdmitChannel and kWorkChannel from SQL of its own,
// which names them as text, fixed with the schema's version (db/schema.cpp).
inline constexpr std::string_view kPushChannel = "tavrel_push";
inline constexpr std::string_view kInputChannel = "tavrel_input";
inline constexpr std::string_view kAdmitChannel = "tavrel_admit";
inline constexpr std::string_view kWorkChannel = "tavrel_work";
inline constexpr std::array<std::string_view, 4> kChannels{kPushChannel, kInputChannel,
                                                           kAdmitChannel, kWorkChannel};

// "SELECT pg_notify('<channel>', $1)": a notification whose payload is the parameter, never
// part of the statement's text.
inline std::string NotifyStatement(std::string_view channel) {
    return "SELECT pg_notify('" + std::string(channel) + "', $1)";
}

// "LISTEN <channel>; ..." for every channel of kChannels, in its order.
inline std::string ListenStatement() {
    std::string sql;
    for (const auto channel : kChannels) {
        sql += (sql.empty() ? "LISTEN " : "; LISTEN ") + std::string(channel);
    }
    return sql;
}

}  // namespace tavrel::db
