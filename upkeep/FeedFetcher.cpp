/*
 * Chooses the default fetcher: a factory installed for testing when it is non-empty, otherwise a
 * worker fetcher using the helper in the main bundle.
 */
#include "upkeep/FeedFetcher.h"

#include "platform/Foundation.h"
#include "upkeep/FeedFetcherWorker.h"

namespace upkeep {

namespace {
// Built on first use, so no static-initialization order matters.
FeedFetcher::Factory& testFactory() {
    static FeedFetcher::Factory factory;
    return factory;
}
} // namespace

std::shared_ptr<FeedFetcher> FeedFetcher::makeDefault() {
    if (testFactory())
        return testFactory()();
    return std::make_shared<FeedFetcherWorker>(
        FeedFetcherWorker::workerURLInBundle(*platform::Bundle::mainBundle()));
}

void FeedFetcher::setDefaultFactoryForTesting(Factory factory) {
    testFactory() = std::move(factory);
}

} // namespace upkeep
