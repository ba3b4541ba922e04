#include "awg/device/pools.h"

namespace awg::device {

namespace {

template <class Container>
std::unique_ptr<Container> NewContainer(int batchSize) {
  auto c = std::make_unique<Container>();
  c->elems.reserve(static_cast<std::size_t>(batchSize));
  return c;
}

}  // namespace

Pools::Pools(int batchSize, std::size_t maxIdle)
    : inboundElementsContainer_(
          [batchSize] { return NewContainer<QueueInboundElementsContainer>(batchSize); }, maxIdle),
      outboundElementsContainer_(
          [batchSize] { return NewContainer<QueueOutboundElementsContainer>(batchSize); }, maxIdle),
      messageBuffers_([] { return std::make_unique<MessageBuffer>(); }, maxIdle),
      inboundElements_([] { return std::make_unique<QueueInboundElement>(); }, maxIdle),
      outboundElements_([] { return std::make_unique<QueueOutboundElement>(); }, maxIdle) {}

void Pools::PutInboundElement(std::unique_ptr<QueueInboundElement> elem) {
  if (!elem)
    return;
  elem->buffer.reset();
  elem->packet.reset();
  elem->keypair.reset();
  elem->endpoint.reset();
  inboundElements_.Put(std::move(elem));
}

void Pools::PutOutboundElement(std::unique_ptr<QueueOutboundElement> elem) {
  if (!elem)
    return;
  elem->buffer.reset();
  elem->packet.reset();
  elem->keypair.reset();
  elem->peer.reset();
  outboundElements_.Put(std::move(elem));
}

// A container comes back locked: the peer's routine locked it to wait for its worker.
std::unique_ptr<QueueInboundElementsContainer> Pools::GetInboundElementsContainer() {
  auto c = inboundElementsContainer_.Get();
  c->lock.Reset();
  return c;
}

std::unique_ptr<QueueOutboundElementsContainer> Pools::GetOutboundElementsContainer() {
  auto c = outboundElementsContainer_.Get();
  c->lock.Reset();
  return c;
}

void Pools::PutInboundElementsContainer(std::unique_ptr<QueueInboundElementsContainer> c) {
  if (!c)
    return;
  c->elems.clear();
  inboundElementsContainer_.Put(std::move(c));
}

void Pools::PutOutboundElementsContainer(std::unique_ptr<QueueOutboundElementsContainer> c) {
  if (!c)
    return;
  c->elems.clear();
  outboundElementsContainer_.Put(std::move(c));
}

void Pools::PutBatch(std::unique_ptr<QueueInboundElementsContainer> c) {
  if (!c)
    return;
  for (auto& elem : c->elems) {
    if (elem)
      PutMessageBuffer(std::move(elem->buffer));
    PutInboundElement(std::move(elem));
  }
  PutInboundElementsContainer(std::move(c));
}

void Pools::PutBatch(std::unique_ptr<QueueOutboundElementsContainer> c) {
  if (!c)
    return;
  for (auto& elem : c->elems) {
    if (elem)
      PutMessageBuffer(std::move(elem->buffer));
    PutOutboundElement(std::move(elem));
  }
  PutOutboundElementsContainer(std::move(c));
}

}  // namespace awg::device
