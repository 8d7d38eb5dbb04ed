#include "store/org_messages.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {

constexpr std::string_view kMessageColumns =
    "SELECT id, sender, recipient, content, metadata, created_at FROM org_messages";

Result<OrgMessage> org_message_from_row(const Row& r) {
  OrgMessage m;
  VR_TRY(id, r.i64(0));
  m.id = std::to_string(id);
  VR_TRY(sender, r.text(1));
  m.sender = std::move(sender);
  VR_TRY(recipient, r.text(2));
  m.recipient = std::move(recipient);
  VR_TRY(content, r.text(3));
  m.content = std::move(content);
  VR_TRY(metadata, r.opt_text(4));
  m.metadata = std::move(metadata);
  VR_TRY(created, r.opt_text(5));
  m.created_at = std::move(created);
  return m;
}

Result<Contact> contact_from_row(const Row& r) {
  Contact c;
  VR_TRY(name, r.text(0));
  c.name = std::move(name);
  VR_TRY(last, r.opt_text(1));
  c.last_message = std::move(last);
  VR_TRY(at, r.opt_text(2));
  c.last_message_at = std::move(at);
  return c;
}

}  // namespace

void to_json(ojson& j, const OrgMessage& m) {
  j = ojson::object();
  j["id"] = or_null(m.id);
  j["sender"] = m.sender;
  j["recipient"] = m.recipient;
  j["content"] = m.content;
  j["metadata"] = or_null(m.metadata);
  j["created_at"] = or_null(m.created_at);
}

void to_json(ojson& j, const Contact& c) {
  j = ojson::object();
  j["name"] = c.name;
  j["last_message"] = or_null(c.last_message);
  j["last_message_at"] = or_null(c.last_message_at);
}

Status send_org_message(const DbState& db, const OrgMessage& msg) {
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute("INSERT INTO org_messages (sender, recipient, content, metadata) VALUES (?1, ?2, ?3, ?4)",
                      {msg.sender, msg.recipient, msg.content, or_sql_null(msg.metadata)}));
  return {};
}

Result<std::vector<OrgMessage>> get_org_messages(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list(std::string(kMessageColumns) + " ORDER BY id ASC", {}, org_message_from_row);
}

Result<std::vector<Contact>> get_contacts(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  // Each name's newest message on either side; the same-second tie goes to the later row.
  return g->query_list(
      "WITH sides AS ("
      " SELECT sender AS name, content, created_at, id FROM org_messages WHERE sender != 'Me'"
      " UNION ALL"
      " SELECT recipient AS name, content, created_at, id FROM org_messages WHERE recipient != 'Me'),"
      " ranked AS (SELECT name, content, created_at,"
      " ROW_NUMBER() OVER (PARTITION BY name ORDER BY created_at DESC, id DESC) AS rn FROM sides)"
      " SELECT name, content AS last_message, created_at AS last_message_at FROM ranked WHERE rn = 1"
      " ORDER BY last_message_at DESC",
      {}, contact_from_row);
}

Result<std::vector<OrgMessage>> get_contact_messages(const DbState& db, const std::string& contact) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list(std::string(kMessageColumns) +
                           " WHERE (sender = ?1 AND recipient = 'Me') OR (sender = 'Me' AND recipient = ?1) "
                           "ORDER BY id ASC",
                       {contact}, org_message_from_row);
}

}  // namespace varnel::store
