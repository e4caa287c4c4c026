"""The parallel pass's scheduler: every worker holds the test it runs and the next one, no more (an
xdist worker starts a test only once it knows the one after it). The packaged load scheduler hands
each worker a chunk of a quarter of its share up front and refills in chunks: the long tests sorted
to the head of the collection then all go to the first worker, one after another, and near the end a
worker can still hold a queue of its own while the others are idle."""

from xdist.scheduler import LoadScheduling


class OneAheadScheduling(LoadScheduling):
    def schedule(self):
        assert self.collection_is_completed
        if self.collection is None:
            if not self._check_nodes_have_same_collection():
                self.log("**Different tests collected, aborting run**")
                return
            self.collection = list(self.node2collection.values())[0]
            self.pending[:] = range(len(self.collection))
        # One to each worker, then the second: the head of the collection goes one to a worker.
        for held in (1, 2):
            for node in self.nodes:
                self._hold(node, held)
        if not self.pending:
            for node in self.nodes:
                node.shutdown()

    def check_schedule(self, node, duration=0):
        if node.shutting_down:
            return
        if self.pending:
            self._hold(node, 2)
        else:
            node.shutdown()

    def _hold(self, node, count):
        missing = count - len(self.node2pending[node])
        if missing > 0:
            self._send_tests(node, missing)
