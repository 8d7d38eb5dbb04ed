// The mission's task tracker (.varnel/brain/task.md): ticking the checklist lines of a
// completed task-tree node. Touches no table and takes no lock.
#pragma once
#include <string>
#include <string_view>

namespace varnel::mission {

// The line with its first to-do and then its first in-progress marker turned to done,
// when the node id appears in it as a whole token (any case); else the line unchanged.
// An empty id ticks nothing.
std::string mark_checklist_line_done(std::string_view line, std::string_view node_id);

// Rewrites every line of the tracker through mark_checklist_line_done. A missing or
// unreadable tracker is left alone; write failures are dropped.
void mark_task_checklist_done(const std::string& workspace, std::string_view node_id);

}  // namespace varnel::mission
