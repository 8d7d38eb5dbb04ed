// Registers the learning folder's IPC commands: the retrospective tree and its narrative,
// the quiz with its grading and the task review, the knowledge cards and their reviews,
// the concept map, the journal and the learning trail. The row commands run off the main
// executor and take the DbState lock themselves; the model calls run as async tasks. The
// retrospective's commands read the operations' traits from the table the app hands.
#pragma once
#include <memory>

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::protocol {
class ToolTable;
}

namespace varnel::learning {

void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> tools);

}  // namespace varnel::learning
