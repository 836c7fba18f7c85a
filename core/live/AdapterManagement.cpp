// Floor 6, live/ (includes platform, base, record, analytics, store, alpr, plate_engine).
#include "live/AdapterManagement.h"

#include "base/GlobalProvider.h"
#include "base/Log.h"

std::recursive_mutex AdapterManagement::lockCS;
std::shared_ptr<std::vector<AdapterInfo>> AdapterManagement::listAdapter;
std::recursive_mutex DecoderVedi::lockDecoders;
std::unordered_map<uint64_t, uint8_t> DecoderVedi::dicDecoders;

namespace {
MyCriticalSection getDecoderIDCS{4000};
// The last id handed out, read and changed only under getDecoderIDCS.
uint64_t curMaxDecoderID = 0;

void LogCommonBase(const std::string& msg) { GlobalVedi::VediFunctions::WriteLiveViewLog2(msg, "CommonBase", __LINE__); }
}  // namespace

// The caller must hold lockCS, as FindAdapterIndex does, because this reads and replaces
// listAdapter without locking.
std::shared_ptr<std::vector<AdapterInfo>> AdapterManagement::GetAdapters() {
    // Only a list with entries is reused. An empty one is enumerated again at the next call, so
    // adapters that appear later are still found.
    if (listAdapter && !listAdapter->empty()) return listAdapter;
    std::vector<platform::GpuAdapterDesc> found;
    if (!platform::CurrentGpuPlatform().EnumerateAdapters(found)) {
        LogCommonBase("CreateDXGIFactory return null");
        return nullptr;
    }
    auto list = std::make_shared<std::vector<AdapterInfo>>();
    int monitors = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        AdapterInfo info;
        // The index is the adapter's position in the enumeration, so it is meaningful only for
        // that order.
        info.adapterIndex = static_cast<int32_t>(i);
        for (platform::MonitorHandle m : found[i].outputs) {
            info.listHMonitorConnected.push_back(m);
            ++monitors;
        }
        list->push_back(std::move(info));
    }
    // Stored only once complete; a failed enumeration returns earlier and leaves the kept list as
    // it was.
    listAdapter = list;
    LogCommonBase("Found " + std::to_string(monitors) + " Monitor");
    return listAdapter;
}

int32_t AdapterManagement::FindAdapterIndex(platform::MonitorHandle hMonitor) {
    std::lock_guard<std::recursive_mutex> g(lockCS);
    auto list = GetAdapters();
    // An unknown adapter list gives -1, while a known list without this monitor falls through to
    // 0, the first adapter.
    if (!list || list->empty()) return -1;
    for (const AdapterInfo& a : *list)
        for (platform::MonitorHandle m : a.listHMonitorConnected)
            if (m == hMonitor) return a.adapterIndex;
    return 0;
}

void AdapterManagement::Forget() {
    std::lock_guard<std::recursive_mutex> g(lockCS);
    listAdapter.reset();
}

void DecoderVedi::AddDecoder(uint64_t id) {
    std::lock_guard<std::recursive_mutex> g(lockDecoders);
    // The map serves as a set and the 0 carries no meaning. Adding an id twice keeps one entry, so
    // a single RemoveDecoder ends it.
    dicDecoders.emplace(id, 0);
}
void DecoderVedi::RemoveDecoder(uint64_t id) {
    std::lock_guard<std::recursive_mutex> g(lockDecoders);
    dicDecoders.erase(id);
}
bool DecoderVedi::IsDecoderExist(uint64_t id) {
    std::lock_guard<std::recursive_mutex> g(lockDecoders);
    return dicDecoders.count(id) != 0;
}

uint64_t GetNewDecoderID() {
    // Increment and read happen under one lock, so two threads cannot get the same id.
    SmartLocker l(getDecoderIDCS);
    return ++curMaxDecoderID;
}
