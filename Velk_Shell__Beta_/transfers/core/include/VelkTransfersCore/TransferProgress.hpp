#pragma once
// The counter of one transfer run, with pause, resume and cancel handlers (the list's Stop, and what a
// file manager could offer). No Linux program shows a published file progress, so publishing only
// records the state. Main thread only, except the three control calls, which only schedule work.

#include <VelkTransfersCore/TransferModel.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace velk::transfers
{

// How a progress reports to its task.
class TransferProgressDelegate
{
  public:
    virtual ~TransferProgressDelegate() = default;
    virtual void setFractionCompleted(double fraction) = 0;
    virtual TransferModel& progressModel() = 0;
};

class TransferProgress
{
  public:
    TransferProgress(std::filesystem::path fileURL, bool isDownload,
                     std::weak_ptr<TransferProgressDelegate> delegate);

    [[nodiscard]] std::int64_t totalUnitCount() const { return total_; }
    void setTotalUnitCount(std::int64_t total);
    [[nodiscard]] std::int64_t completedUnitCount() const { return completed_; }
    void setCompletedUnitCount(std::int64_t completed);
    [[nodiscard]] double fractionCompleted() const;
    [[nodiscard]] bool isFinished() const { return total_ > 0 && completed_ >= total_; }

    std::optional<std::int64_t> estimatedTimeRemaining; // seconds
    std::optional<std::int64_t> throughput;             // bytes per second
    [[nodiscard]] std::string localizedAdditionalDescription() const;

    void publish() { published_ = true; }
    void unpublish() { published_ = false; }
    [[nodiscard]] bool isPublished() const { return published_; }

    [[nodiscard]] const std::filesystem::path& fileURL() const { return fileURL_; }
    [[nodiscard]] bool isDownload() const { return isDownload_; }

    // Called on any thread; each handler schedules its own work.
    std::function<void()> pausingHandler;
    std::function<void()> resumingHandler;
    std::function<void()> cancellationHandler;
    void pause();
    void resume();
    void cancel();

    // The centre of the source rectangle, where a file animation would start.
    struct Point
    {
        double x = 0, y = 0;
    };
    void setFileAnimation(double x, double y, double width, double height);
    [[nodiscard]] std::optional<Point> fileAnimationOrigin() const { return animationOrigin_; }

  private:
    void tellDelegate();

    std::filesystem::path fileURL_;
    bool isDownload_;
    std::weak_ptr<TransferProgressDelegate> delegate_;
    std::int64_t total_ = 0;
    std::int64_t completed_ = 0;
    bool published_ = false;
    std::optional<Point> animationOrigin_;
};

} // namespace velk::transfers
