// deploy/kubernetes.yaml checked offline: every object against the Kubernetes API's
// schema for its kind, and what the service needs of it, which a schema cannot know.
// Run: node --test tests/deploy
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { parseAllDocuments } from 'yaml';
import { Deployment } from 'kubernetes-models/apps/v1/Deployment';
import { Service } from 'kubernetes-models/v1/Service';
import { PodDisruptionBudget } from 'kubernetes-models/policy/v1/PodDisruptionBudget';
import { NetworkPolicy } from 'kubernetes-models/networking.k8s.io/v1/NetworkPolicy';

const manifest = new URL('../../deploy/kubernetes.yaml', import.meta.url);
const documents = parseAllDocuments(readFileSync(manifest, 'utf8'));
const objects = documents.map((document) => document.toJS());
const models = {
    'apps/v1 Deployment': Deployment,
    'v1 Service': Service,
    'policy/v1 PodDisruptionBudget': PodDisruptionBudget,
    'networking.k8s.io/v1 NetworkPolicy': NetworkPolicy,
};
const one = (kind) => {
    const found = objects.filter((object) => object.kind === kind);
    assert.equal(found.length, 1, `one ${kind}`);
    return found[0];
};

test('the file is YAML, and every object is valid for its kind', () => {
    for (const document of documents) assert.deepEqual(document.errors, []);
    assert.deepEqual(objects.map((object) => object.kind).sort(), ['Deployment', 'NetworkPolicy', 'PodDisruptionBudget', 'Service']);
    for (const object of objects) {
        const Model = models[`${object.apiVersion} ${object.kind}`];
        assert.ok(Model, `no model for ${object.apiVersion} ${object.kind}`);
        assert.doesNotThrow(() => new Model(object).validate(), `${object.kind} is not valid`);
    }
});

test('the schema check catches a wrong type', () => {
    const deployment = structuredClone(one('Deployment'));
    deployment.spec.replicas = 'two';
    assert.throws(() => new Deployment(deployment).validate(), /replicas must be integer/);
});

test('a rolling update never has fewer instances than asked for', () => {
    const { spec } = one('Deployment');
    assert.ok(spec.replicas >= 2, 'two instances at least');
    assert.equal(spec.strategy.type, 'RollingUpdate');
    assert.equal(spec.strategy.rollingUpdate.maxUnavailable, 0);
    assert.ok(spec.strategy.rollingUpdate.maxSurge >= 1);
});

// A socket probe succeeds on a hung process (the kernel completes the handshake), so
// both probes ask for a response, from the page that draws no password, with a timeout.
test('ready and alive while the help page answers in time', () => {
    const [container] = one('Deployment').spec.template.spec.containers;
    const port = container.ports.find((p) => p.containerPort === 8080);
    assert.ok(port, 'port 8080');
    const isPort = (value) => value === 8080 || value === port.name;
    for (const [name, probe] of Object.entries({
        readiness: container.readinessProbe,
        liveness: container.livenessProbe,
    })) {
        assert.equal(probe.httpGet?.path, '/help', `${name}: httpGet on /help`);
        assert.ok(isPort(probe.httpGet.port), `${name}: on the service's port`);
        assert.equal(probe.tcpSocket, undefined, `${name}: no socket probe`);
        assert.equal(probe.exec, undefined, `${name}: no command`);
    }
    const { timeoutSeconds } = container.livenessProbe;
    assert.ok(Number.isInteger(timeoutSeconds) && timeoutSeconds >= 1, 'liveness has its timeout');
    assert.ok(timeoutSeconds < container.livenessProbe.periodSeconds, 'shorter than its period');
});

test('a pod being removed serves on until the Service has dropped it', () => {
    const { spec } = one('Deployment').spec.template;
    const seconds = spec.containers[0].lifecycle.preStop.sleep.seconds;
    assert.ok(seconds >= 5, 'long enough for endpoints and forwarding rules to follow');
    assert.ok(spec.terminationGracePeriodSeconds > seconds, 'the grace period outlasts preStop');
});

test('unprivileged: not root, a read-only root, no capabilities, system calls filtered', () => {
    const { spec } = one('Deployment').spec.template;
    const [container] = spec.containers;
    // The container's profile, where it sets one, overrides the pod's.
    const seccomp = container.securityContext.seccompProfile ?? spec.securityContext.seccompProfile;
    assert.equal(seccomp?.type, 'RuntimeDefault');
    assert.equal(spec.securityContext.runAsNonRoot, true);
    assert.ok(spec.securityContext.runAsUser > 0);
    assert.equal(container.securityContext.readOnlyRootFilesystem, true);
    assert.equal(container.securityContext.allowPrivilegeEscalation, false);
    assert.deepEqual(container.securityContext.capabilities.drop, ['ALL']);
    assert.equal(container.securityContext.capabilities.add, undefined);
});

test('CPU requested as limited, in whole CPUs', () => {
    const { resources } = one('Deployment').spec.template.spec.containers[0];
    assert.match(String(resources.limits.cpu), /^[1-9][0-9]*$/, 'whole CPUs, no millicores');
    assert.equal(String(resources.requests.cpu), String(resources.limits.cpu));
    assert.equal(resources.requests.memory, resources.limits.memory, 'the Guaranteed class');
});

test('the Service and the budget select exactly the pods of the Deployment', () => {
    const deployment = one('Deployment');
    const labels = deployment.spec.template.metadata.labels;
    assert.deepEqual(deployment.spec.selector.matchLabels, labels);
    const service = one('Service');
    assert.deepEqual(service.spec.selector, labels);
    const [container] = deployment.spec.template.spec.containers;
    const named = container.ports.map((p) => p.name);
    for (const port of service.spec.ports) assert.ok(port.targetPort === 8080 || named.includes(port.targetPort));
    const budget = one('PodDisruptionBudget');
    assert.deepEqual(budget.spec.selector.matchLabels, labels);
    assert.ok(budget.spec.maxUnavailable === 1 || budget.spec.minAvailable < deployment.spec.replicas);
});

test('the replicas spread over nodes, one per node', () => {
    const { spec: { template } } = one('Deployment');
    const constraints = template.spec.topologySpreadConstraints ?? [];
    const byNode = constraints.find((c) => c.topologyKey === 'kubernetes.io/hostname');
    assert.ok(byNode, 'a constraint over nodes');
    assert.equal(byNode.maxSkew, 1);
    assert.equal(byNode.whenUnsatisfiable, 'DoNotSchedule', 'a rule, not a preference');
    for (const constraint of constraints) {
        assert.deepEqual(constraint.labelSelector.matchLabels, template.metadata.labels, 'counts these pods');
    }
});

// Which ports of the pods a policy lets anyone reach: null for every port.
const admittedPorts = (policy, containerPorts) => {
    if (!policy.spec.policyTypes.includes('Ingress')) return null;
    const ports = [];
    for (const rule of policy.spec.ingress ?? []) {
        if (!rule.ports?.length) return null;
        for (const { port, protocol = 'TCP' } of rule.ports) {
            const number = typeof port === 'string' ? containerPorts.find((p) => p.name === port)?.containerPort : port;
            ports.push(`${number}/${protocol}`);
        }
    }
    return ports;
};

test('a network policy admits port 8080 of these pods only, and lets nothing out', () => {
    const deployment = one('Deployment');
    const policy = one('NetworkPolicy');
    const { containers } = deployment.spec.template.spec;
    assert.deepEqual(policy.spec.podSelector.matchLabels, deployment.spec.template.metadata.labels);
    assert.deepEqual(admittedPorts(policy, containers[0].ports), ['8080/TCP']);
    assert.ok(policy.spec.policyTypes.includes('Egress'));
    assert.deepEqual(policy.spec.egress, []);
});

test('the port check sees a policy that admits more', () => {
    const policy = one('NetworkPolicy');
    const ports = one('Deployment').spec.template.spec.containers[0].ports;
    const changed = (change) => {
        const copy = structuredClone(policy);
        const { spec: rules } = copy;
        change(rules);
        return admittedPorts(copy, ports);
    };
    const cases = [
        ['a rule without ports', (spec) => spec.ingress.push({})],
        ['ingress not restricted', (spec) => (spec.policyTypes = ['Egress'])],
    ];
    for (const [what, change] of cases) assert.equal(changed(change), null, what);
    assert.deepEqual(changed((spec) => spec.ingress[0].ports.push({ port: 22 })), ['8080/TCP', '22/TCP']);
    assert.deepEqual(changed((spec) => (spec.ingress[0].ports = [{ port: 'http' }])), ['8080/TCP']);
});
