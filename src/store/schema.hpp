// The CREATE statements of chats.db, one per table (the flow tables and the tool-call
// log as batches with their indexes). Read-only text shared by start-up and tests;
// vr_config is created by its own routines (store/vr_config.hpp).
#pragma once
#include <string_view>

namespace varnel::store::schema {

extern const std::string_view kConversations;
extern const std::string_view kMessages;
extern const std::string_view kOrgMessages;
extern const std::string_view kApiKeys;
extern const std::string_view kAgents;
extern const std::string_view kTasks;
extern const std::string_view kTaskSteps;
extern const std::string_view kUserMemories;
extern const std::string_view kKnowledgeVault;
extern const std::string_view kLlmConfig;
extern const std::string_view kTmDataGrants;
extern const std::string_view kToolCatalog;
extern const std::string_view kTmConfig;
extern const std::string_view kTmInbox;
extern const std::string_view kTmInboxMessages;
extern const std::string_view kTmInboxIndexes;
extern const std::string_view kSkills;
extern const std::string_view kAgentSkills;
extern const std::string_view kCustomTools;
extern const std::string_view kMissionToolLogBatch;  // table and its index
extern const std::string_view kOperationLog;
extern const std::string_view kConversationCheckpoints;
extern const std::string_view kLearningJournal;
extern const std::string_view kTaskReview;
extern const std::string_view kKnowledgeCards;
extern const std::string_view kConceptMap;
extern const std::string_view kTokenUsage;
extern const std::string_view kDecisionPoints;
extern const std::string_view kTaskNodes;
extern const std::string_view kTaskRetrospectiveNodes;
extern const std::string_view kDelegationSubtasks;
extern const std::string_view kFlowBatch;  // five flow tables and their indexes

}  // namespace varnel::store::schema
