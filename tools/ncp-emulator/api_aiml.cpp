// A stand-in for the recommendation server (AIML), so `nimbrel aisuggest` can
// be tried with AIML_URL pointing here. The advice is a few plain rules over
// the profile: a GPU instance when GPUs are asked for, the GPU estimate is
// high or a deep-learning library is imported, else a small CPU instance; one
// node; storage sized from the data. Instance types and regions are ones that
// `nimbrel run` accepts for the cloud.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "tools/ncp-emulator/http_util.h"
#include "tools/ncp-emulator/routes.h"

namespace nimbrel::emulator {

namespace {

struct CloudAdvice {
  const char* region;
  const char* cpu;
  const char* gpu;
};

CloudAdvice adviceFor(const std::string& cloud) {
  if (cloud == "azure") return {"eastus", "Standard_D2s_v5", "Standard_NC4as_T4_v3"};
  if (cloud == "gcp") return {"us-central1", "n2-standard-2", "n1-standard-4-nvidia-tesla-t4"};
  return {"us-west-2", "t2.medium", "g4dn.xlarge"};
}

bool wantsGPU(const nlohmann::json& body) {
  if (body.contains("gpu") && body["gpu"].is_number_integer() && body["gpu"].get<int64_t>() > 0) return true;
  if (body.contains("GPU_est") && body["GPU_est"].is_number_integer() && body["GPU_est"].get<int64_t>() >= 50)
    return true;
  std::istringstream libs(StringMember(body, "libraries"));
  for (std::string lib; std::getline(libs, lib, ',');) {
    for (const char* dl : {"torch", "tensorflow", "jax", "keras", "transformers", "Flux"})
      if (lib == dl) return true;
  }
  return false;
}

void recommend(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (!Authenticate(ctx, req, res)) return;
  auto body = ReadJSONObject(req, res);
  if (!body) return;
  std::string cloud = StringMember(*body, "cloud");
  if (cloud != "azure" && cloud != "gcp") cloud = "aws";
  CloudAdvice advice = adviceFor(cloud);
  // Room for the data twice over, in whole tens of GB, at least 50GB.
  int64_t dataset = body->contains("dataset_size") && (*body)["dataset_size"].is_number_integer()
                        ? (*body)["dataset_size"].get<int64_t>()
                        : 0;
  double gb = std::ceil(2.0 * static_cast<double>(std::max<int64_t>(dataset, 0)) / 1e10) * 10;
  int64_t storageGB = std::max<int64_t>(50, static_cast<int64_t>(gb));
  SendJSON(res, 200,
           {{"cloud", cloud},
            {"region", advice.region},
            {"instance_type", wantsGPU(*body) ? advice.gpu : advice.cpu},
            {"num_nodes", 1},
            {"storage_type", "ssd"},
            {"storage_size", fmt::format("{}GB", storageGB)}});
}

}  // namespace

void RegisterAIMLRoutes(httplib::Server& server, Context& ctx) {
  server.Post("/v1/infraRecommendation",
              [&ctx](const httplib::Request& req, httplib::Response& res) { recommend(ctx, req, res); });
}

}  // namespace nimbrel::emulator
