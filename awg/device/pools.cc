/*
 * Implements the device's five pools: the constructor gives each WaitPool a factory, and
 * containers are made with room for the batch size. Every put path clears what a record refers to
 * before pooling it, so an idle record keeps no peer, keypair or endpoint alive. A container comes
 * back out with its lock reset, since it may have been put back locked. PutBatch returns a whole
 * batch in order: buffers, then elements, then the container, taking each pool's lock once through
 * PutEach.
 */
#include "awg/device/pools.h"

namespace awg::device {

namespace {

template <class Container>
std::unique_ptr<Container> NewContainer(int batchSize) {
  auto c = std::make_unique<Container>();
  // Reserving here means a filled batch never reallocates, and the clear on the way back keeps
  // this capacity for the next use.
  c->elems.reserve(static_cast<std::size_t>(batchSize));
  return c;
}

// What a pooled element must not keep alive.
void ClearInbound(QueueInboundElement& e) {
  e.buffer.reset();
  e.packet.reset();
  e.keypair.reset();
  e.endpoint.reset();
}

// An outbound element holds no peer or keypair; those ride on its container and are dropped in
// PutOutboundElementsContainer.
void ClearOutbound(QueueOutboundElement& e) {
  e.buffer.reset();
  e.packet.reset();
}

// The batch's buffers, then its elements, each pool locked once.
template <class Container, class Clear, class Element>
void PutBatchOf(WaitPool<MessageBuffer>& buffers, Container& c, Clear clear,
                WaitPool<Element>& elements) {
  // Buffers go first: the clear below resets `buffer`, which would free it instead of pooling it.
  // A null element gives a null slot and is skipped, as is an element without a buffer.
  buffers.PutEach(c.elems, [](auto& e) { return e ? &e->buffer : nullptr; });
  for (auto& e : c.elems) {
    if (e)
      clear(*e);
  }
  // PutEach empties every full slot, by pooling or freeing, so the container's clear afterwards
  // only drops null pointers.
  elements.PutEach(c.elems, [](auto& e) { return &e; });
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
  ClearInbound(*elem);
  inboundElements_.Put(std::move(elem));
}

void Pools::PutOutboundElement(std::unique_ptr<QueueOutboundElement> elem) {
  if (!elem)
    return;
  ClearOutbound(*elem);
  outboundElements_.Put(std::move(elem));
}

// A container comes back locked: the peer's routine locked it to wait for its worker.
std::unique_ptr<QueueInboundElementsContainer> Pools::GetInboundElementsContainer() {
  auto c = inboundElementsContainer_.Get();
  // Safe to reset without a waiter's wake-up: the object just taken from the pool is reachable by
  // this caller alone.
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
  // An element still in the list is destroyed here rather than pooled; the list's capacity stays.
  c->elems.clear();
  inboundElementsContainer_.Put(std::move(c));
}

void Pools::PutOutboundElementsContainer(std::unique_ptr<QueueOutboundElementsContainer> c) {
  if (!c)
    return;
  c->elems.clear();
  c->peer.reset();
  c->keypair.reset();
  outboundElementsContainer_.Put(std::move(c));
}

void Pools::PutBatch(std::unique_ptr<QueueInboundElementsContainer> c) {
  if (!c)
    return;
  // The elements must be emptied before the container is put back, or its clear would free them.
  PutBatchOf(messageBuffers_, *c, ClearInbound, inboundElements_);
  PutInboundElementsContainer(std::move(c));
}

void Pools::PutBatch(std::unique_ptr<QueueOutboundElementsContainer> c) {
  if (!c)
    return;
  PutBatchOf(messageBuffers_, *c, ClearOutbound, outboundElements_);
  PutOutboundElementsContainer(std::move(c));
}

}  // namespace awg::device
