#include "rozoriz/cmd/pexo-runtime-manager/neighbours.h"

#include "rozoriz/manager/feature_catalog.h"

#include "rozoriz/manager/compat.h"
#include "rozoriz/manager/package.h"

namespace pexo::cli {
namespace {

using manager::OperationUnavailable;

// A package verified into its own directory under the cache; the directory
// goes with this object.
class PackageInCache final : public VerifiedPackage {
 public:
  explicit PackageInCache(manager::VerifiedPackage v) : v_(std::move(v)) {}
  ~PackageInCache() override { (void)manager::RemovePackageDirectory(v_.directory); }
  Json Manifest() const override {
    auto text = json::EncodeCompact(v_.manifest);
    return text.ok() ? *text : Json("null");
  }
  Status Compatible(const Config& config) const override {
    return manager::compatibleManifestWithSupport(config, v_.manifest, true, std::nullopt);
  }
  Result<Extracted> Extract(const Context&, const Config&) override {
    return OperationUnavailable("ExtractManagedRelease");
  }

 private:
  manager::VerifiedPackage v_;
};

Result<std::unique_ptr<VerifiedPackage>> VerifyInCache(const Context& ctx, const PackageFile& file,
                                                       const Config& config) {
  manager::FileReader reader(*file.file);
  PEXO_ASSIGN_OR_RETURN(manager::VerifiedPackage v,
                        manager::VerifyPackage(ctx, reader, manager::StateCacheDir(config), config.trustedKeys,
                                               config.projectId, config.profileId));
  return std::unique_ptr<VerifiedPackage>(std::make_unique<PackageInCache>(std::move(v)));
}

// A neighbour whose subsystem is not part of this build: answers with the
// coded "not available" error naming the operation.
template <class R>
auto Unavailable(const char* operation) {
  return [operation](auto&&...) -> R { return R(OperationUnavailable(operation)); };
}

}  // namespace

Neighbours DefaultNeighbours() {
  Neighbours n;
  n.pathRules = manager::DefaultPathRules();

  n.directControlLock = Unavailable<Result<manager::HeldPtr>>("DirectControlLock");
  // Until the control pipe exists no daemon can listen: every valid request
  // finds no pipe server and the caller takes the offline path.
  n.remoteControl = [](const Context&, int64_t, const Config&,
                       const manager::ControlRequest& request) -> Result<manager::ControlResponse> {
    PEXO_RETURN_IF_ERROR(manager::ValidateControlRequest(request));
    return manager::ControlPipeNotFound("Manager control pipe");
  };
  n.newProcessServices = Unavailable<Result<std::shared_ptr<manager::Services>>>("NewProcessServices");
  n.serve = Unavailable<Status>("Serve");
  n.windowsDeviceProxy = Unavailable<Status>("WindowsDeviceProxy");
  n.decodeDeviceRequest = Unavailable<Result<std::any>>("DecodeDeviceRequest");
  n.windowsDeviceRequest = [](const Context&, const std::any&) {
    return std::pair<std::optional<manager::ControlResponse>, Status>{std::nullopt,
                                                                      OperationUnavailable("WindowsDeviceRequest")};
  };
  n.windowsSoftwareTaskStatus = Unavailable<Result<Json>>("WindowsSoftwareTaskStatus");
  n.runWindowsBackendHost = Unavailable<Status>("RunWindowsBackendHost");

  n.newSQLiteState = Unavailable<Result<std::shared_ptr<manager::StateController>>>("NewSQLiteState");
  n.prune = Unavailable<Result<std::optional<std::vector<std::string>>>>("Prune");
  n.checkWindowsStorage = Unavailable<Result<Json>>("CheckWindowsStorage");

  n.inspectInitialWindowsManager = Unavailable<Result<Json>>("InspectInitialWindowsManager");
  n.runWindowsSoftwareRecovery = Unavailable<Status>("RunWindowsSoftwareRecovery");
  n.runWindowsSoftwareWorker = Unavailable<Status>("RunWindowsSoftwareWorker");
  n.platformSoftwareStartup = Unavailable<Result<bool>>("platformSoftwareStartup");

  n.repairWindowsRecovery = [](auto&&...) { return RecordOutcome{std::nullopt, OperationUnavailable("RepairWindowsRecovery")}; };

  n.readPrivateSettings = Unavailable<Result<PrivateSettings>>("ReadPrivateSettings");
  n.preparePlatformServe = Unavailable<Status>("PreparePlatformServe");
  n.provisionManagedWindows = Unavailable<Result<Json>>("ProvisionManagedWindows");
  n.provisionSignedWindows = [](auto&&...) {
    return RecordOutcome{std::nullopt, OperationUnavailable("ProvisionSignedWindows")};
  };
  n.runViewer = Unavailable<Status>("RunViewer");
  n.runEnrolledWindowsViewer = Unavailable<Status>("RunEnrolledWindowsViewer");
  n.viewerEnrollmentFromSettings = Unavailable<Result<Json>>("viewerEnrollmentFromSettings");
  n.remoteWebAuthorities = Unavailable<Status>("Authorities");
  n.remoteWebConfigure = Unavailable<Result<Json>>("configure");

  n.newManager = Unavailable<Result<std::shared_ptr<ManagerControl>>>("New");
  n.verifyPackage = VerifyInCache;
  n.validateRelease = Unavailable<Status>("ValidateRelease");

  n.projectFeatures = []() -> Result<std::vector<std::string>> {
    return manager::projectFeaturesForPlatform(manager::kBuildOS, manager::kBuildArch);
  };
  n.featureCatalog = [](const Context& ctx, int64_t catalogVersion, std::string_view version) -> Result<Json> {
    if (catalogVersion == 3) {
      auto [catalog, st] = manager::BuildProjectFeatureCatalogV3(ctx, version);
      if (!st.ok()) return st;
      return json::EncodeCompact(catalog);
    }
    auto [catalog, st] = manager::ProjectFeatureCatalog(ctx, version);
    if (!st.ok()) return st;
    return json::EncodeCompact(catalog);
  };

  // The unit generator serves only a production enrollment of a Linux
  // platform, which this executable never accepts.
  n.systemdUnit = [](const Config& config, auto&&...) -> Result<std::string> {
    PEXO_RETURN_IF_ERROR(config.Validate());
    if (!config.production() || config.platform.rfind("linux-", 0) != 0) {
      return Error("enrolled production Linux service required");
    }
    return OperationUnavailable("SystemdUnit");
  };
  n.executablePath = Unavailable<Result<std::string>>("executable path");
  return n;
}

}  // namespace pexo::cli
