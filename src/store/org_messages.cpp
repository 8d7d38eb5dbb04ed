/*
 * Keeps messages between "Me" and named parties in org_messages, and derives the contact list from
 * them on each call. Each function locks the database and runs one statement. OrgMessage's field
 * list supplies the column order for both writing and reading, so the SQL and the row reader
 * cannot drift apart.
 */
#include "store/org_messages.hpp"

#include "store/db_state.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {

const std::string& message_select() {
  static const std::string sql = "SELECT " + column_list<OrgMessage>() + " FROM org_messages";
  return sql;
}

}  // namespace

Status send_org_message(const DbState& db, const OrgMessage& msg) {
  // The database gives the id and the time.
  const std::initializer_list<std::string_view> sent = {"sender", "recipient", "content", "metadata"};
  // Gives "INSERT INTO org_messages (sender, recipient, content, metadata) VALUES (?1, ?2, ?3,
  // ?4)". row_values must get the same list, or values and placeholders no longer line up.
  static const std::string sql = insert_sql<OrgMessage>("org_messages", sent);
  VR_TRY(g, db.lock(kLockFailed));
  VR_CHECK(g->execute(sql, row_values(msg, sent)));
  return {};
}

Result<std::vector<OrgMessage>> get_org_messages(const DbState& db) {
  VR_TRY(g, db.lock(kLockFailed));
  return g->query_list(message_select() + " ORDER BY id ASC", {}, row_as<OrgMessage>);
}

// A message between two parties other than "Me" counts for both: A writing to B lists A and B.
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
      {}, row_as<Contact>);
}

Result<std::vector<OrgMessage>> get_contact_messages(const DbState& db, const std::string& contact) {
  VR_TRY(g, db.lock(kLockFailed));
  // ?1 stands in both halves, so the contact is bound once.
  return g->query_list(message_select() +
                           " WHERE (sender = ?1 AND recipient = 'Me') OR (sender = 'Me' AND recipient = ?1) "
                           "ORDER BY id ASC",
                       {contact}, row_as<OrgMessage>);
}

}  // namespace varnel::store
