// `job download` against a recording fake that plays both the control plane
// and the storage service: which keys are fetched and where they land, how
// requests are signed, paging, the failures before the listing, failed and
// interrupted transfers, and that secrets never show.

#include <signal.h>

#include <thread>

#include "tests/e2e/job_download_support.h"

namespace nimbrel::testing::jobtest {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

std::string listing(const std::vector<std::string>& keys, const std::string& next = "") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>";
  xml += next.empty() ? "<IsTruncated>false</IsTruncated>"
                      : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>";
  for (const auto& k : keys) xml += "<Contents><Key>" + k + "</Key><Size>1</Size></Contents>";
  return xml + "</ListBucketResult>";
}

const char* const kLocation =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint "
    "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">eu-central-1</LocationConstraint>";

class JobDownload : public DownloadTest {
 protected:
  // A bucket "outs" on the fake: `pages` of keys answered in turn, each object
  // answering its own key as content unless `bodies` says otherwise.
  void Bucket(std::vector<std::vector<std::string>> pages, std::map<std::string, Reply> bodies = {}) {
    JobOnS3("12", "outs", ncp.URL() + "/s3");
    ncp.Handle("GET", "/s3/outs/", [pages](const RecordedRequest& r) {
      if (r.query == "location=") return Reply::Raw(200, kLocation, "application/xml");
      std::size_t page = 0;
      RE2::PartialMatch(r.query, "continuation-token=tok%2F(\\d+)", &page);
      std::string next = page + 1 < pages.size() ? fmt::format("tok/{}", page + 1) : "";
      // The fake, like a careless server, ignores the prefix.
      return Reply::Raw(200, listing(pages[page], next), "application/xml");
    });
    for (const auto& page : pages) {
      for (const auto& key : page) {
        auto it = bodies.find(key);
        ncp.Always("GET", "/s3/outs/" + key,
                   it != bodies.end() ? it->second : Reply::Raw(200, "content of " + key, "binary/octet-stream"));
      }
    }
  }
};

TEST_F(JobDownload, OnlyTheJobsOwnFilesLandInTheDestination) {
  Bucket({{"12/out.txt", "12/logs/", "120/other.txt", "7/out.txt"}, {"12/a/b/c.txt", "12x/no.txt"}});
  RunResult r = sb.Run("job", "download", "12", "--parallel", "1");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/out.txt", "content of 12/out.txt"},
                                                               {"12/a/b/c.txt", "content of 12/a/b/c.txt"}}));
  std::string out = Normalize(r.out);
  EXPECT_THAT(out, HasSubstr("INFO: Creating destination directory: nimbrel_output\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Downloading from AWS S3 bucket: outs\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Found bucket outs in region eu-central-1\n"));
  EXPECT_THAT(out, HasSubstr("INFO: Downloading files from S3 bucket outs to nimbrel_output\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: S3 page contains 4 objects\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: S3 page contains 2 objects\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: Downloaded: 12/a/b/c.txt\n"));
  EXPECT_THAT(out, HasSubstr("DEBUG: S3 bucket scan complete. Downloaded (2) total objects: [12/out.txt 12/a/b/c.txt]\n"));
  EXPECT_EQ(r.err, "");
  // Secrets never show, not even in debug lines.
  EXPECT_THAT(r.out + r.err, AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kSessionToken))));
}

// Each request is signed for the bucket's region and carries the session
// token and the payload hash S3 requires; the listing asks for the job's
// folder and continues with the token escaped.
TEST_F(JobDownload, RequestsAreSignedAndPagedCanonically) {
  Bucket({{"12/a.txt"}, {"12/b.txt"}});
  RunResult r = sb.Run("job", "download", "12");
  ASSERT_EQ(r.exitCode, 0) << r;
  std::vector<std::string> s3Targets;
  for (const RecordedRequest& req : ncp.Requests()) {
    if (!req.path.starts_with("/s3/")) continue;
    s3Targets.push_back(req.target);
    std::string region = req.query == "location=" ? "us-east-2" : "eu-central-1";
    EXPECT_THAT(req.Header("Authorization"),
                ::testing::MatchesRegex("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/[0-9]{8}/" + region +
                                        "/s3/aws4_request, SignedHeaders=.*x-amz-security-token.*, Signature=[0-9a-f]{64}"))
        << req.target;
    EXPECT_EQ(req.Header("x-amz-security-token"), kSessionToken);
    // Every signed header was sent: the service recomputes the signature
    // from what it received.
    std::string signedHeaders;
    RE2::PartialMatch(req.Header("Authorization"), "SignedHeaders=([^,]+),", &signedHeaders);
    std::istringstream names(signedHeaders);
    for (std::string name; std::getline(names, name, ';');) {
      EXPECT_NE(req.Header(name), "") << req.target << " signs " << name << " but does not send it";
    }
    EXPECT_EQ(req.Header("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
  std::sort(s3Targets.begin() + 3, s3Targets.end());
  EXPECT_THAT(s3Targets, ElementsAre("/s3/outs/?location=", "/s3/outs/?list-type=2&prefix=12%2F",
                                     "/s3/outs/?continuation-token=tok%2F1&list-type=2&prefix=12%2F",
                                     "/s3/outs/12/a.txt", "/s3/outs/12/b.txt"));
  EXPECT_EQ(ncp.Requests().front().Header("Authorization"), "Bearer " + token);
}

TEST_F(JobDownload, KeysLeadingOutsideAreRefusedWithAWarning) {
  Bucket({{"12/../../escaped.txt", "12/ok.txt"}});
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Files(sb.root()).count("escaped.txt"), 0u);
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/ok.txt", "content of 12/ok.txt"}}));
  EXPECT_THAT(Normalize(r.err),
              HasSubstr("WARNING: Skipping 12/../../escaped.txt: its path would lead outside the destination "
                        "directory nimbrel_output (req:ID)\n"));
  EXPECT_THAT(Normalize(r.err), HasSubstr("ERROR: 1 of 2 objects were not downloaded (req:ID)\n"));
  for (const RecordedRequest& req : ncp.Requests()) EXPECT_THAT(req.target, Not(HasSubstr("escaped")));
}

// A transfer cut off mid-file leaves neither a truncated file under the final
// name nor a temporary file, keeps an earlier good copy, and ends with exit 1.
TEST_F(JobDownload, ACutTransferLeavesNoPartialFile) {
  Reply cut = Reply::Raw(200, std::string(200000, 'x'), "binary/octet-stream");
  cut.dropAfter = 100000;
  Bucket({{"12/big.bin", "12/good.txt", "12/old.txt"}},
         {{"12/big.bin", cut}, {"12/old.txt", Reply::Raw(500, "<Error><Code>InternalError</Code><Message>We "
                                                              "encountered an internal error.</Message></Error>",
                                                        "application/xml")}});
  fs::create_directories(Dest() / "12");
  std::ofstream(Dest() / "12" / "old.txt") << "the good copy";
  RunResult r = sb.Run("job", "download", "12", "--parallel", "3");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/good.txt", "content of 12/good.txt"},
                                                               {"12/old.txt", "the good copy"}}));
  std::string err = Normalize(r.err);
  EXPECT_THAT(err, HasSubstr("ERROR: Failed to download 12/big.bin: GET \"" + ncp.URL() + "/s3/outs/12/big.bin\": "));
  EXPECT_THAT(err, HasSubstr("ERROR: Failed to download 12/old.txt: GET \"" + ncp.URL() +
                             "/s3/outs/12/old.txt\": 500 Internal Server Error: InternalError: We encountered an "
                             "internal error. (req:ID)\n"));
  EXPECT_THAT(err, HasSubstr("ERROR: 2 of 3 objects were not downloaded (req:ID)\n"));
}

TEST_F(JobDownload, FailuresBeforeTheListing) {
  struct Case {
    std::string id;
    std::optional<Reply> details;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"12", Reply::JSON(401, {{"detail", "expired"}}),
            "ERROR: Failed to get job details to download output files. (req:ID)\n"
            "ERROR: You probably need to log in. (req:ID)\n"},
           {"12", Reply::JSON(404, {{"detail", "Not found."}}),
            "ERROR: Failed to get job details to download output files. (req:ID)\n"},
           {"12", Reply::Raw(200, "null", "application/json"), "ERROR: Job with ID 12 not found (req:ID)\n"},
           {"12", Reply::Raw(200, "{oops", "application/json"), "ERROR: Failed to parse job details: "},
           {"12", Reply::JSON(200, {{"cluster_name", "b"}}), "ERROR: Could not determine cloud provider for job (req:ID)\n"},
           {"12", Reply::JSON(200, {{"cloud", 3}}), "ERROR: Could not determine cloud provider for job (req:ID)\n"},
           {"12", Reply::JSON(200, {{"cloud", "Google"}}), "ERROR: Unsupported cloud provider: gcp (req:ID)\n"},
           {"12/../../api", std::nullopt, "ERROR: Invalid job ID '12/../../api': a job ID is a number (req:ID)\n"},
       }) {
    if (c.details) ncp.Once("GET", "/api/v1/users/jobs/" + c.id + "/", *c.details);
    RunResult r = sb.Run("job", "download", c.id);
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(Normalize(r.err), StartsWith(c.err)) << r;
  }
  ncp.ExpectAllUsed();

  // The destination is a file: nothing is asked.
  sb.WriteFile("taken", "x");
  std::size_t before = ncp.Requests().size();
  RunResult r = sb.Run("job", "download", "12", "--destination", "taken");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(Normalize(r.err), StartsWith("ERROR: Failed to create destination directory: mkdir taken: "));
  EXPECT_EQ(ncp.Requests().size(), before);

  RunResult args = sb.Run("job", "download");
  EXPECT_EQ(args.exitCode, 1);
  EXPECT_THAT(args.err, HasSubstr("Error: accepts 1 arg(s), received 0"));
}

TEST_F(JobDownload, BucketFailuresNameTheServicesReason) {
  JobOnS3("12", "outs", ncp.URL() + "/s3");
  ncp.Always("GET", "/s3/outs/",
             Reply::Raw(403,
                        "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does "
                        "not match the signature you provided.</Message></Error>",
                        "application/xml"));
  RunResult r = sb.Run("job", "download", "12");
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(Normalize(r.err), "ERROR: Failed to get bucket location: GET \"" + ncp.URL() +
                                  "/s3/outs/?location=\": 403 Forbidden: SignatureDoesNotMatch: The request signature "
                                  "we calculated does not match the signature you provided. (req:ID)\n");
}

// The endpoint variables of the AWS tools win over the one the job names.
TEST_F(JobDownload, EndpointVariablesWin) {
  FakeNCP other;
  JobOnS3("12", "outs", "http://127.0.0.1:1/nowhere");
  other.Handle("GET", "/outs/", [](const RecordedRequest& r) {
    return r.query == "location=" ? Reply::Raw(200, kLocation, "application/xml")
                                  : Reply::Raw(200, listing({"12/x.txt"}), "application/xml");
  });
  other.Always("GET", "/outs/12/x.txt", Reply::Raw(200, "x", "binary/octet-stream"));
  sb.env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:1/also-nowhere";
  sb.env["AWS_ENDPOINT_URL_S3"] = other.URL() + "/";
  RunResult r = sb.Run("job", "download", "12");
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(Files(Dest()), (std::map<std::string, std::string>{{"12/x.txt", "x"}}));
}

// Ctrl-C stops the transfers, removes the temporary files and exits 1.
TEST_F(JobDownload, InterruptRemovesTemporaryFiles) {
  Reply slow = Reply::Lines(std::vector<std::string>(200, std::string(1000, 'y')), std::chrono::milliseconds(50));
  Bucket({{"12/slow.bin"}}, {{"12/slow.bin", slow}});
  Process p = sb.Start({"job", "download", "12"});
  ASSERT_TRUE(p.WaitForOutput("Downloading files from S3 bucket", std::chrono::seconds(30))) << p.Out() << p.Err();
  // Wait until the temporary file exists, then interrupt.
  for (int i = 0; i < 100 && Files(Dest()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(Files(Dest()).empty());
  p.Signal(SIGINT, false);
  RunResult r = p.Wait();
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_THAT(Normalize(r.err), HasSubstr("ERROR: Download interrupted; incomplete files were removed (req:ID)\n"));
  EXPECT_THAT(Files(Dest()), IsEmpty());
}

}  // namespace
}  // namespace nimbrel::testing::jobtest
