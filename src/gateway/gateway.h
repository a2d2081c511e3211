// Package gateway: the loopback model gateway that coding agents reach the vendors' APIs
// through: tokens, front door, routing by protocol family, masking of requests, guard prompts,
// upstreams and providers, usage and pricing. Called by the CLI, the proxy and agent runs.
#pragma once
