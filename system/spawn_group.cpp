/*
 * Runs procedures on pooled dispatcher contexts and tracks them in an intrusive doubly linked list
 * threaded through each context's groupPrev and groupNext, with firstContext and lastContext as
 * its ends. Contexts that call wait are kept in a second, singly linked queue through their next
 * field. When the dispatcher reports a finished member through memberFinished, that member is
 * unlinked. Once the member list is empty, the whole waiter queue is spliced onto the dispatcher's
 * ready queue in one step.
 */
#include "system/spawn_group.h"

namespace System {

SpawnGroup::SpawnGroup(Dispatcher& dispatcher) : dispatcher(dispatcher) {}

SpawnGroup::~SpawnGroup() {
    // Interrupting first lets the wait below end once the members react to the interrupt, instead
    // of waiting for them to finish on their own.
    interrupt();
    wait();
}

void SpawnGroup::spawn(std::function<void()> procedure) {
    DispatcherContext* context = dispatcher.getReusableContext();
    context->groupPrev = lastContext;
    context->groupNext = nullptr;
    if (lastContext != nullptr) {
        lastContext->groupNext = context;
    } else {
        firstContext = context;
    }
    lastContext = context;
    context->interrupted = false;
    context->group = this;
    context->procedure = std::move(procedure);
    dispatcher.pushContext(context);
}

void SpawnGroup::interrupt() {
    for (DispatcherContext* member = firstContext; member != nullptr;) {
        // Read before the call, so the walk does not depend on the member's links once it has been
        // interrupted.
        DispatcherContext* next = member->groupNext;
        dispatcher.interrupt(member);
        member = next;
    }
}

void SpawnGroup::wait() {
    // A loop, not a single wait: emptiness is checked again each time this context resumes.
    while (firstContext != nullptr) {
        DispatcherContext* self = dispatcher.currentContext();
        self->queued = true;
        self->next = nullptr;
        if (lastWaiter != nullptr) {
            lastWaiter->next = self;
        } else {
            firstWaiter = self;
        }
        lastWaiter = self;
        dispatcher.dispatch();
    }
}

void SpawnGroup::memberFinished(DispatcherContext* member, Dispatcher& owner) {
    if (member->groupPrev != nullptr) {
        member->groupPrev->groupNext = member->groupNext;
    } else {
        firstContext = member->groupNext;
    }
    if (member->groupNext != nullptr) {
        member->groupNext->groupPrev = member->groupPrev;
    } else {
        lastContext = member->groupPrev;
    }
    member->groupPrev = nullptr;
    member->groupNext = nullptr;

    // The last member releases every waiter at once: they join the end of the ready queue.
    if (firstContext == nullptr && firstWaiter != nullptr) {
        if (owner.readyTail != nullptr) {
            owner.readyTail->next = firstWaiter;
        } else {
            owner.readyHead = firstWaiter;
        }
        owner.readyTail = lastWaiter;
        firstWaiter = nullptr;
        lastWaiter = nullptr;
    }
}

}  // namespace System
