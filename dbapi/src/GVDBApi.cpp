// GVDBApi: first bodies; every request answers 120 until the driver I/O is in.
#include "gv/GVDBApi.h"

#include "QuotaDriverIo.h"
#include "gv/PolicyStore.h"

namespace gv {

namespace {
constexpr uint32_t kNotYet = 120;
}

GVDBApi::GVDBApi() = default;
GVDBApi::~GVDBApi() = default;
bool GVDBApi::IsReady() const { return false; }
uint32_t GVDBApi::EndContext() { return kNotYet; }
uint32_t GVDBApi::Get(GravonelDbRec*) { return kNotYet; }
uint32_t GVDBApi::Get(GravonelBaseDbRec*, int32_t) { return kNotYet; }
uint32_t GVDBApi::Get(GravonelDbRec*, const char*, const char*, int32_t) { return kNotYet; }
uint32_t GVDBApi::Get(GravonelBaseDbRec*, const char*, const char*, int32_t) { return kNotYet; }
uint32_t GVDBApi::Get(GravonelDbRec*, const char*, const char*, const char*, int32_t) { return kNotYet; }
uint32_t GVDBApi::Get(GravonelBaseDbRec*, const char*, const char*, const char*) { return kNotYet; }
uint32_t GVDBApi::Delete(const char*, const char*) { return kNotYet; }
uint32_t GVDBApi::Delete(const char*, const char*, const char*) { return kNotYet; }
uint32_t GVDBApi::Save(GravonelDbRec*, int32_t) { return kNotYet; }
uint32_t GVDBApi::Rename(const char*, const char*, const char*, const char*) { return kNotYet; }
uint32_t GVDBApi::Scan(const char*, const char*) { return kNotYet; }
int32_t GVDBApi::DoesObjectExist(const char*) { return 0; }
uint32_t GVDBApi::CvtErrorCodeToMsg(uint32_t, char*, uint32_t) { return 0; }
uint32_t GVDBApi::CleanupInvalidUsers(const char*) { return kNotYet; }

}  // namespace gv
