// Organisation messages between the user ("Me") and named parties (`org_messages`), and
// the contact list derived from them. Store methods over DbState, each under one hold
// of the lock ("Failed to lock db").
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class DbState;

struct OrgMessage {
  std::optional<std::string> id;  // the row id as decimal text; ignored on input
  std::string sender;
  std::string recipient;
  std::string content;
  std::optional<std::string> metadata;
  std::optional<std::string> created_at;  // ignored on input
};
VARNEL_RECORD(OrgMessage, field("id", &T::id).with<IdAsText>(), field("sender", &T::sender),
              field("recipient", &T::recipient), field("content", &T::content), field("metadata", &T::metadata),
              field("created_at", &T::created_at))

}  // namespace varnel::store

// Like save_message's, send_org_message's senders may write the record as its six fields in order.
template <>
inline constexpr bool varnel::fields::kSequenceForm<varnel::store::OrgMessage> = true;

namespace varnel::store {

struct Contact {
  std::string name;
  std::optional<std::string> last_message;
  std::optional<std::string> last_message_at;
};
VARNEL_RECORD(Contact, field("name", &T::name), field("last_message", &T::last_message),
              field("last_message_at", &T::last_message_at))

Status send_org_message(const DbState& db, const OrgMessage& msg);
Result<std::vector<OrgMessage>> get_org_messages(const DbState& db);
// Most recent first; each contact shows the newest message it sent or received.
Result<std::vector<Contact>> get_contacts(const DbState& db);
Result<std::vector<OrgMessage>> get_contact_messages(const DbState& db, const std::string& contact);

}  // namespace varnel::store
