#include "service/watcher.h"

namespace pelgo {

// No watcher yet: the worker's own quiet-period pass finds the news.
void start_watcher(Service&, const std::string&, const AccountConfig&, Sender<WorkerCommand>,
                   std::shared_ptr<std::atomic<bool>>) {}

}  // namespace pelgo
