#pragma once

// Every relayed pair costs two sockets and, while it splices, two pipes: a soft limit of 1024 descriptors, which
// systemd gives a service by default, caps the proxy at a few hundred agents although the hard limit allows far more.
// The soft limit is raised to the hard one at start; both are logged at NOTICE, a refusal at WARNING.
void raise_descriptor_limit();
