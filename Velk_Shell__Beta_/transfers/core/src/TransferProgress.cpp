/*
 * Tracks one transfer's byte counts and pushes each change to a weakly held delegate, which
 * receives the new fraction and has its model's progress fields set. If the delegate is gone, the
 * counts are still stored. Pause, resume and cancel only call their optional handlers.
 */
#include <VelkTransfersCore/Formatters.hpp>
#include <VelkTransfersCore/TransferProgress.hpp>

namespace velk::transfers
{

TransferProgress::TransferProgress(std::filesystem::path fileURL, bool isDownload,
                                   std::weak_ptr<TransferProgressDelegate> delegate)
    : fileURL_(std::move(fileURL)), isDownload_(isDownload), delegate_(std::move(delegate))
{
}

double TransferProgress::fractionCompleted() const
{
    // Zero while the total is not positive, and not clamped above 1.
    if (total_ <= 0)
        return 0;
    return static_cast<double>(completed_) / static_cast<double>(total_);
}

void TransferProgress::setTotalUnitCount(std::int64_t total)
{
    total_ = total;
    // The fraction is recomputed with the current completed count, so setting the total alone also
    // updates the delegate.
    if (auto delegate = delegate_.lock())
    {
        delegate->setFractionCompleted(fractionCompleted());
        delegate->progressModel().progressTotalToLoad = total;
    }
}

void TransferProgress::setCompletedUnitCount(std::int64_t completed)
{
    completed_ = completed;
    if (auto delegate = delegate_.lock())
    {
        delegate->setFractionCompleted(fractionCompleted());
        delegate->progressModel().progressBytesSoFar = completed;
    }
}

std::string TransferProgress::localizedAdditionalDescription() const
{
    return progressDescription(completed_, total_, throughput, estimatedTimeRemaining);
}

void TransferProgress::pause()
{
    if (pausingHandler)
        pausingHandler();
}

void TransferProgress::resume()
{
    if (resumingHandler)
        resumingHandler();
}

void TransferProgress::cancel()
{
    if (cancellationHandler)
        cancellationHandler();
}

void TransferProgress::setFileAnimation(double x, double y, double width, double height)
{
    // Stores the rectangle's centre: (10, 20, 100, 40) gives (60, 40).
    animationOrigin_ = Point{x + width / 2, y + height / 2};
}

} // namespace velk::transfers
