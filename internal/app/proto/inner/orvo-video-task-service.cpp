// orvo_video_task_service.Task: 16 of its 23 methods reach the cloud's task service.
#include "internal/app/proto/inner/cloudService.h"

namespace dmzproxy::inner {

// Exact names: the schema's, in its order.
CloudService OrvoVideoTaskServiceMethods() {
  // No entry here names a field path. The five methods with Subtitle in their names are all
  // unforwarded, although their plain counterparts, such as FetchTask and UpdateTaskStatusSuccess,
  // are forwarded. Custom tasks are split: they can be created, fetched and read by identifier
  // through the cloud, but UpdateCustomTask is not forwarded. GetConvertTasksQuality and
  // GetConvertTaskQualities are two distinct methods, not a duplicate.
  return {
      .FullName = "orvo_video_task_service.Task",
      .LoggerName = "grpc-task-service-orvo-video-inner-server",
      .Forwarded =
          {
              {"CreateTask"},
              {"CreateCustomTask"},
              {"GetMaxDateSourceCreatedAt"},
              {"GetSourceRecordIDByRecordID"},
              {"GetConvertTasksQuality"},
              {"UpdateTaskStatusSuccess"},
              {"UpdateTaskStatusProcessing"},
              {"UpdateTaskStatusError"},
              {"FetchTask"},
              {"FetchCustomTask"},
              {"UpdateS3SourcePath"},
              {"GetConvertTaskQualities"},
              {"UpdateConvertTaskQualityStatus"},
              {"GetMiniTasksByRecordIDs"},
              {"IsExistBySourceRecordID"},
              {"GetCustomTaskByID"},
          },
      .Unforwarded =
          {
              "UpdateSubtitleTaskStatusSuccess",
              "UpdateSubtitleTaskStatusProcessing",
              "UpdateSubtitleTaskStatusError",
              "FetchSubtitleTask",
              "CreateSubtitleTask",
              "UpdateCustomTask",
              "GetConvertTasksBySourceRecordIDs",
          },
  };
}

}  // namespace dmzproxy::inner
